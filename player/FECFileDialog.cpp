/*
 * Shows Qt's open or save dialog, translating the bar-separated filter text on the way in and
 * keeping the chosen paths for the caller. DoModal refills m_paths on each run; GetPathNames or
 * the position walk read them afterwards. An answer set at file scope replaces the dialog.
 */
#include "player/FECFileDialog.h"

#include <QFileDialog>

namespace {
// Borrowed, not owned: the vector must stay alive as long as DoModal may read it.
const std::vector<std::string>* g_answer = nullptr;
}

CFECFileDialog::CFECFileDialog(bool open, const std::string& defaultExt, const std::string& fileName, unsigned,
                               const std::string& filter, QWidget* parent)
    : m_open(open), m_defaultExt(defaultExt), m_fileName(fileName), m_filter(filter), m_parent(parent)
{
}

void CFECFileDialog::SetAnswerForTest(const std::vector<std::string>* answer) { g_answer = answer; }

std::string CFECFileDialog::QtFilter(const std::string& filter)
{
    // "All Files (*.*)|*.*|Playlists (*.m3u;*.pls)|*.m3u;*.pls|" -> "All Files (*)\nPlaylists (*.m3u *.pls)"
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < filter.size()) {
        size_t bar = filter.find('|', pos);
        parts.push_back(filter.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
        if (bar == std::string::npos)
            break;
        pos = bar + 1;
    }
    std::string out;
    // Parts are taken in pairs and a last part without a partner is dropped: "A|*.a||" splits into
    // "A", "*.a" and "", and gives "A (*.a)".
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        std::string name = parts[i].substr(0, parts[i].find(" ("));
        std::string patterns = parts[i + 1];
        for (char& c : patterns)
            if (c == ';')
                c = ' ';
        // As a wildcard, "*.*" asks for a dot in the name, while "*" matches names without one
        // too.
        if (patterns == "*.*")
            patterns = "*";
        if (!out.empty())
            out += ";;";
        out += name + " (" + patterns + ")";
    }
    return out;
}

int CFECFileDialog::DoModal()
{
    m_paths.clear();
    if (g_answer) {
        m_paths = *g_answer;
        return m_paths.empty() ? 2 : 1;
    }
    QString filter = QString::fromStdString(QtFilter(m_filter));
    if (m_open) {
        for (const QString& p : QFileDialog::getOpenFileNames(m_parent, QString(), QString::fromStdString(m_fileName), filter))
            m_paths.push_back(p.toStdString());
    } else {
        QString p = QFileDialog::getSaveFileName(m_parent, QString(), QString::fromStdString(m_fileName), filter);
        if (!p.isEmpty())
            m_paths.push_back(p.toStdString());
    }
    return m_paths.empty() ? 2 : 1;
}

std::string CFECFileDialog::GetNextPathName(size_t& position) const
{
    if (position == 0 || position > m_paths.size())
        return "";
    std::string path = m_paths[position - 1];
    // With two paths the position goes 1, 2, 0, and 0 ends the walk.
    position = position < m_paths.size() ? position + 1 : 0;
    return path;
}
