// libqtml.so: atom containers as a tree of atoms.
#include "platform/quicktime/lib/Atoms.h"
#include "platform/quicktime/lib/Library.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qtml {
namespace lib {

// Handles are looked up in the container's map instead of by walking the tree, so each change to
// the tree has to keep the map in step. The container's own handle leads to the root node, as
// ClearAtomTree enters it, and callers that want a real atom have to rule that handle out
// themselves. The pointer is borrowed and ends with the atom.
AtomNode* FindAtom(QTAtomContainer container, QTAtom atom)
{
    if (!container)
        return nullptr;
    const auto it = container->atoms.find(atom);
    return it == container->atoms.end() ? nullptr : it->second;
}

// Takes the first match in sibling order and looks at direct children only; the tree keeps
// ownership.
const AtomNode* FirstChild(const AtomNode& parent, QTAtomType type)
{
    for (const auto& child : parent.children)
        if (child->type == type)
            return child.get();
    return nullptr;
}

namespace {

// Takes a node and all its descendants out of the handle map without freeing them. It has to run
// while the nodes still exist, since it walks their children and reads their handles.
void Forget(AtomContainerRecord& c, const AtomNode& node)
{
    for (const auto& child : node.children)
        Forget(c, *child);
    c.atoms.erase(node.handle);
}

// Copies depth first and keeps the order of siblings. Types, ids and data carry over, but handles
// come from the target's own counter: an atom with handle 9 in the source gets 3 when the target's
// next handle is 3. Handles from the source therefore must not be used on the copy.
void CopyChildren(AtomContainerRecord& c, const AtomNode& from, AtomNode& to)
{
    for (const auto& child : from.children) {
        auto copy = std::make_unique<AtomNode>();
        copy->handle = c.nextHandle++;
        copy->type = child->type;
        copy->id = child->id;
        copy->parent = &to;
        copy->data = child->data;
        c.atoms[copy->handle] = copy.get();
        // Taken before the move below, which leaves copy null; the node itself stays at its
        // address, so the reference and the map entry remain valid.
        AtomNode& made = *copy;
        to.children.push_back(std::move(copy));
        CopyChildren(c, *child, made);
    }
}

} // namespace

// Frees the atoms and empties the map that pointed at them, then enters the root again, without
// which nothing could be inserted at the top level. nextHandle is left alone, so handles given out
// before do not come to name new atoms.
void ClearAtomTree(AtomContainerRecord& c)
{
    c.root.children.clear();
    c.root.data.clear();
    c.atoms.clear();
    c.atoms[kParentAtomIsContainer] = &c.root;
}

bool CopyAtomTree(const AtomContainerRecord& source, AtomContainerRecord& target)
{
    // Without this test, clearing the target would empty the source before anything was copied.
    if (&source == &target)
        return true;
    ClearAtomTree(target);
    try {
        CopyChildren(target, source.root, target.root);
    } catch (const std::bad_alloc&) {
        // Leaves the target empty instead of half copied, and also drops a map entry whose node
        // never reached the tree.
        ClearAtomTree(target);
        return false;
    }
    return true;
}

namespace {

OSErr QTNewAtomContainer(QTAtomContainer* container)
{
    if (!container)
        return paramErr;
    *container = new (std::nothrow) AtomContainerRecord;
    // The nothrow form of new gives null when the record cannot be allocated, which becomes
    // memFullErr here.
    return *container ? noErr : memFullErr;
}

OSErr QTDisposeAtomContainer(QTAtomContainer container)
{
    if (!container)
        return invalidAtomContainerErr;
    // The nodes are owned from parent to child, so this frees the whole tree, and the handles of
    // its atoms end with it.
    delete container;
    return noErr;
}

// Checks everything first, then builds the node apart from the tree and links it in as the last
// step that can fail, so an error leaves the container as it was. An id of 0 asks for a new id,
// and an index of 0 asks for a place after the last sibling of the type.
OSErr QTInsertChild(QTAtomContainer container, QTAtom parent, QTAtomType type, QTAtomID id, int16_t index,
                    int32_t dataSize, const void* data, QTAtom* newAtom)
{
    // Cleared before the first check, so a caller sees 0 after each kind of failure.
    if (newAtom)
        *newAtom = 0;
    if (!container)
        return invalidAtomContainerErr;
    AtomNode* p = FindAtom(container, parent);
    if (!p)
        return cannotFindAtomErr;
    // Type 0 cannot be stored because QTCountChildrenOfType uses it to mean children of all types.
    if (type == 0 || id < 0 || index < 0 || dataSize < 0)
        return paramErr;
    if (!p->data.empty())
        return invalidAtomErr;   // an atom holds data or children, never both
    int16_t count = 0;
    QTAtomID largest = 0;
    // One pass over the siblings of this type counts them, finds the largest id and refuses a
    // duplicate. Ids have to differ within a type only, so atoms of two types may share one.
    for (const auto& child : p->children) {
        if (child->type != type)
            continue;
        if (id != 0 && child->id == id)
            return duplicateAtomTypeAndIDErr;
        largest = std::max(largest, child->id);
        ++count;
    }
    // Indexes start at 1 and may be one past the end: with two siblings of the type, 0 to 3 are
    // accepted and 4 is refused. The upper limit keeps positions within int16_t.
    if (count == INT16_MAX || index > count + 1)
        return paramErr;
    try {
        auto node = std::make_unique<AtomNode>();
        node->type = type;
        // With ids 1 and 5 present, an id of 0 becomes 6; gaps are not filled.
        node->id = id != 0 ? id : largest + 1;
        node->parent = p;
        // Zero-filled first, so a size of 8 with null data makes an atom of eight zero bytes.
        node->data.assign(static_cast<size_t>(dataSize), 0);
        if (data && dataSize > 0)
            std::memcpy(node->data.data(), data, static_cast<size_t>(dataSize));
        // Where it goes: before the index-th child of its type, else after the last of them
        // (or at the end when there is none).
        auto at = p->children.end();
        int16_t seen = 0;
        // Positions count siblings of the same type, whatever lies between them. With children A1,
        // B1, A2, a new A at index 2 goes before A2, giving A1, B1, new, A2; at index 0 or 3 it
        // goes after A2.
        for (auto it = p->children.begin(); it != p->children.end(); ++it) {
            if ((*it)->type != type)
                continue;
            ++seen;
            if (index != 0 && seen == index) {
                at = it;
                break;
            }
            // Moves along with each match and so ends just behind the last one. For index count +
            // 1 the test above never holds, as seen stops at count.
            if (index == 0 || index == count + 1)
                at = std::next(it);
        }
        node->handle = container->nextHandle;
        AtomNode* made = node.get();
        // Entered in the map before the tree insert, so a failure here leaves the tree untouched.
        container->atoms[made->handle] = made;
        try {
            p->children.insert(at, std::move(node));
        } catch (...) {
            // The insert may have to grow the list and run out of memory; the node then dies with
            // this block, and its map entry would be left dangling. The outer handler turns the
            // exception into memFullErr.
            container->atoms.erase(made->handle);
            throw;
        }
        // Advanced after the insert has worked, so a failed attempt uses up no handle.
        ++container->nextHandle;
        if (newAtom)
            *newAtom = made->handle;
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    return noErr;
}

// The index starts at 1 and counts children of the given type only: in A1, B1, A2, index 2 of type
// A is A2. The result is 0 when there is no such child, and id is then left unwritten. A null
// container also ends here, through FindAtom.
QTAtom QTFindChildByIndex(QTAtomContainer container, QTAtom parent, QTAtomType type, int16_t index, QTAtomID* id)
{
    const AtomNode* p = FindAtom(container, parent);
    if (!p || index < 1)
        return 0;
    int16_t seen = 0;
    for (const auto& child : p->children)
        if (child->type == type && ++seen == index) {
            if (id)
                *id = child->id;
            return child->handle;
        }
    return 0;
}

// The index handed back is the position among siblings of the type, starting at 1, so it can be
// passed to QTFindChildByIndex to reach the same atom. It is written on a match only.
QTAtom QTFindChildByID(QTAtomContainer container, QTAtom parent, QTAtomType type, QTAtomID id, int16_t* index)
{
    const AtomNode* p = FindAtom(container, parent);
    if (!p)
        return 0;
    int16_t seen = 0;
    for (const auto& child : p->children) {
        if (child->type != type)
            continue;
        ++seen;
        if (child->id == id) {
            if (index)
                *index = seen;
            return child->handle;
        }
    }
    return 0;
}

int16_t QTCountChildrenOfType(QTAtomContainer container, QTAtom parent, QTAtomType type)
{
    const AtomNode* p = FindAtom(container, parent);
    if (!p)
        return 0;
    int16_t count = 0;
    // The limit matters for type 0: QTInsertChild bounds the children of a single type, but
    // several types together can exceed an int16_t, and the count then stays at INT16_MAX.
    for (const auto& child : p->children)
        if ((type == 0 || child->type == type) && count < INT16_MAX)
            ++count;
    return count;
}

// To walk all children, start with child 0 and pass each result back in until 0 comes out. A
// handle that is not a child of this parent also gives 0, so it looks the same as the end.
QTAtom QTNextChildAnyType(QTAtomContainer container, QTAtom parent, QTAtom child)
{
    const AtomNode* p = FindAtom(container, parent);
    if (!p || p->children.empty())
        return 0;
    if (child == 0)
        return p->children.front()->handle;
    // Stops before the last child, which has no successor. Each step searches from the front
    // again, so inserting atoms between two calls does not upset the walk, but the current atom
    // must not be removed before the next call.
    for (size_t i = 0; i + 1 < p->children.size(); ++i)
        if (p->children[i]->handle == child)
            return p->children[i + 1]->handle;
    return 0;
}

OSErr QTGetAtomTypeAndID(QTAtomContainer container, QTAtom atom, QTAtomType* type, QTAtomID* id)
{
    if (!container)
        return invalidAtomContainerErr;
    // The root is no atom to the caller, so the container's handle is answered like an unknown
    // one.
    const AtomNode* a = atom == kParentAtomIsContainer ? nullptr : FindAtom(container, atom);
    if (!a)
        return cannotFindAtomErr;
    if (type)
        *type = a->type;
    if (id)
        *id = a->id;
    return noErr;
}

OSErr QTSetAtomData(QTAtomContainer container, QTAtom atom, int32_t dataSize, const void* data)
{
    if (!container)
        return invalidAtomContainerErr;
    AtomNode* a = atom == kParentAtomIsContainer ? nullptr : FindAtom(container, atom);
    if (!a)
        return cannotFindAtomErr;
    // Null data is accepted with size 0, which empties the atom; QTInsertChild may then give it
    // children.
    if (dataSize < 0 || (dataSize > 0 && !data))
        return paramErr;
    // The other half of the rule in QTInsertChild: that call refuses children under an atom with
    // data, and this one refuses data on an atom with children.
    if (!a->children.empty())
        return notLeafAtomErr;
    try {
        a->data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + dataSize);
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    return noErr;
}

OSErr QTGetAtomData(QTAtomContainer container, QTAtom atom, std::vector<uint8_t>* data)
{
    if (!container)
        return invalidAtomContainerErr;
    const AtomNode* a = atom == kParentAtomIsContainer ? nullptr : FindAtom(container, atom);
    if (!a)
        return cannotFindAtomErr;
    // An atom with children is reported before a null data pointer is. A leaf without data
    // succeeds and gives an empty vector.
    if (!a->children.empty())
        return notLeafAtomErr;
    if (!data)
        return paramErr;
    try {
        *data = a->data;
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    return noErr;
}

// Removes the atom with everything below it. The container's own handle is refused, as the root
// has no parent list to be taken from.
OSErr QTRemoveAtom(QTAtomContainer container, QTAtom atom)
{
    if (!container)
        return invalidAtomContainerErr;
    AtomNode* a = atom == kParentAtomIsContainer ? nullptr : FindAtom(container, atom);
    if (!a)
        return cannotFindAtomErr;
    // Has to come before the erase, which frees the node and its subtree; afterwards their handles
    // could no longer be read, and the map would keep pointers to freed nodes.
    Forget(*container, *a);
    auto& siblings = a->parent->children;
    // The search finds the node because a mapped atom other than the root is in its parent's list;
    // the erase relies on that, since it may not be given the end position.
    siblings.erase(std::find_if(siblings.begin(), siblings.end(), [a](const auto& c) { return c.get() == a; }));
    return noErr;
}

} // namespace

// The functions above are local to this file, so this table is the way to reach them. A call left
// out here would stay null, and its forwarding function would give the fallback value instead:
// QTCountChildrenOfType, for example, would answer 0 for any container.
void FillAtoms(glue::Table& t)
{
    t.QTNewAtomContainer = QTNewAtomContainer;
    t.QTDisposeAtomContainer = QTDisposeAtomContainer;
    t.QTInsertChild = QTInsertChild;
    t.QTFindChildByIndex = QTFindChildByIndex;
    t.QTFindChildByID = QTFindChildByID;
    t.QTCountChildrenOfType = QTCountChildrenOfType;
    t.QTNextChildAnyType = QTNextChildAnyType;
    t.QTGetAtomTypeAndID = QTGetAtomTypeAndID;
    t.QTSetAtomData = QTSetAtomData;
    t.QTGetAtomData = QTGetAtomData;
    t.QTRemoveAtom = QTRemoveAtom;
}

} // namespace lib
} // namespace qtml
