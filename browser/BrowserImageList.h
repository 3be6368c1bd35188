#pragma once
// The image list the tree makes and the item list shares: 0 the style's open folder, 1 its
// folder, 2 to 6 the pictures 950 to 954 drawn at build time (ServerListRow.h names the
// indexes), and the toolbar's pictures by command id. User-interface thread only.
#include <QIcon>

#include <cstdint>
#include <vector>

class CBrowserImageList {
public:
    // Makes the entries (an entry whose picture is missing stays an empty icon).
    void Create();
    const QIcon& Image(int index) const;
    // The tree's icon: the folder, and the open folder while the node is selected.
    const QIcon& TreeIcon() const { return m_tree; }
    size_t Count() const { return m_images.size(); }

    // A picture drawn at build time ("<id>.png" beside the program); empty when missing.
    static QIcon Picture(uint32_t id);

private:
    std::vector<QIcon> m_images;
    QIcon m_tree;
};
