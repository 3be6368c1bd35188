#pragma once
// The library's atom containers (internal to libqtml.so): a tree of atoms, each named by a
// number that is never reused within its container.
#include "platform/quicktime/QTML.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace qtml {

struct AtomNode {
    QTAtom handle = 0;
    QTAtomType type = 0;
    QTAtomID id = 0;
    AtomNode* parent = nullptr;
    std::vector<uint8_t> data;
    std::vector<std::unique_ptr<AtomNode>> children;   // in order
};

struct AtomContainerRecord {
    AtomContainerRecord() { atoms[kParentAtomIsContainer] = &root; }
    AtomContainerRecord(const AtomContainerRecord&) = delete;
    AtomContainerRecord& operator=(const AtomContainerRecord&) = delete;

    AtomNode root;
    QTAtom nextHandle = 1;
    std::map<QTAtom, AtomNode*> atoms;   // every atom of the tree by its number, the root as 0
};

namespace lib {

// The atom `atom` of `container`, or null.
AtomNode* FindAtom(QTAtomContainer container, QTAtom atom);
// The first child of `type` under `parent`, or null.
const AtomNode* FirstChild(const AtomNode& parent, QTAtomType type);
// Replaces what `target` holds with a copy of the tree of `source` (false when memory runs out,
// with `target` left empty).
bool CopyAtomTree(const AtomContainerRecord& source, AtomContainerRecord& target);
void ClearAtomTree(AtomContainerRecord& container);

} // namespace lib
} // namespace qtml
