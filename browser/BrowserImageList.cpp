/*
 * Builds the icons that the browser's views share: two folder icons from the current style, five
 * pictures loaded from disk, and a tree icon composed from the two folder icons.
 */
#include "browser/BrowserImageList.h"

#include "platform/win/Folders.h"

#include <QApplication>
#include <QStyle>

#include <filesystem>

QIcon CBrowserImageList::Picture(uint32_t id)
{
    const std::filesystem::path file = platform::win::ProgramFolder() / "Lanbrowse.images" / (std::to_string(id) + ".png");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return {};
    return QIcon(QString::fromStdString(file.string()));
}

void CBrowserImageList::Create()
{
    QStyle* style = QApplication::style();
    m_images.clear();
    m_images.push_back(style->standardIcon(QStyle::SP_DirOpenIcon));
    m_images.push_back(style->standardIcon(QStyle::SP_DirClosedIcon));
    // A missing file still adds an empty icon, so picture `id` stays at index id - 948: 950 at 2,
    // 954 at 6.
    for (uint32_t id = 950; id <= 954; ++id)
        m_images.push_back(Picture(id));
    m_tree = QIcon();
    for (const QSize size : {QSize(16, 16), QSize(32, 32)}) {
        m_tree.addPixmap(m_images[1].pixmap(size), QIcon::Normal);
        m_tree.addPixmap(m_images[0].pixmap(size), QIcon::Selected);
    }
}

const QIcon& CBrowserImageList::Image(int index) const
{
    // Static, so the returned reference outlives the call.
    static const QIcon none;
    if (index < 0 || static_cast<size_t>(index) >= m_images.size())
        return none;
    return m_images[static_cast<size_t>(index)];
}
