/*
 * Shows a media file's format, streams and tags as a two-column tree of titled groups.
 * OnInitDialog probes the file on a worker, takes ownership of the result and passes it to
 * FillProperties, which rebuilds the tree; FillFileFacts rebuilds the same tree from the path and
 * file system instead. Both clear the list first, so the later call decides what is shown. Labels
 * come from the string table by number, and the small static helpers turn raw values into row
 * text.
 */
#include "player/PropertiesDlg.h"

#include "engine/factory/EngineFactory.h"
#include "engine/model/AVFormat.h"
#include "engine/model/AbsCodec.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/LogClient.h"
#include "foundation/tags/MetaDataManager.h"
#include "platform/ui/Resources.h"
#include "player/FileTypeList.h"
#include "player/OvPlayerApp.h"
#include "player/PlayList.h"
#include "player/PlayerUtils.h"

#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QPushButton>
#include <QResizeEvent>
#include <QTreeWidget>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

using platform::ui::Resources;

namespace {

std::string S(uint32_t id) { return Resources::LoadString(id); }

// One hook for the whole process; while it is set, RunModal calls it in place of the modal loop.
std::function<void(CPropertiesDlg&)> g_showHook;

} // namespace

// Builds the widgets without opening the file. Both children have the dialog as parent, which
// deletes them, and no layout manages them: resizeEvent places them.
CPropertiesDlg::CPropertiesDlg(QWidget* parent, std::string path) : QDialog(parent), m_path(std::move(path))
{
    setWindowTitle(QStringLiteral("Properties"));
    resize(360, 420);
    m_list = new QTreeWidget(this);
    m_list->setColumnCount(2);
    m_list->setHeaderLabels({QString::fromStdString(S(175)), QString::fromStdString(S(176))});
    m_list->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_close = new QPushButton(QStringLiteral("&Close"), this);
    m_close->setObjectName(QStringLiteral("1019"));
    connect(m_close, &QPushButton::clicked, this, &QDialog::close);
}

// Defined here, where SrcFile.h is included, so that CSrcFile is a complete type when the member
// holding it is destroyed.
CPropertiesDlg::~CPropertiesDlg() = default;

void CPropertiesDlg::RunModal(CPropertiesDlg& dialog)
{
    if (g_showHook)
        g_showHook(dialog);
    else
        dialog.exec();
}

// Passing an empty function brings the normal exec() back.
void CPropertiesDlg::SetShowHookForTest(std::function<void(CPropertiesDlg&)> hook) { g_showHook = std::move(hook); }

// Returns true even when the engine, the probe or the time limit fails; the dialog then opens with
// no properties filled in.
bool CPropertiesDlg::OnInitDialog()
{
    // The probe and the tag reader open the user's file, which may be a slow disc or a network
    // folder: they run on a worker while the windows keep painting. What they fill is theirs
    // until they end; one that outlives the limit is let go with it.
    struct Probe {
        std::unique_ptr<bnx::CSrcFile> file;
        CMetaDataManager tags;
        bool read = false;
    };
    // The engine is made ready here, before the worker starts, because LoadEngine belongs to the
    // user-interface thread; the worker uses the factory form of ProbeMediaFile.
    bnx::CEngineFactory* factory = theApp.LoadEngine() ? theApp.GetEngine() : nullptr;
    if (factory) {
        auto probe = std::make_shared<Probe>();
        // The lambda holds a share of the probe and its own copy of the path, and does not capture
        // the dialog, so it can outlive both this call and the dialog.
        const bool ended = RunOnWorker(
            [probe, factory, path = m_path] {
                probe->file = ProbeMediaFile(path, factory);
                if (probe->file)
                    probe->read = probe->tags.ReadMetaData(path) >= 0;
            },
            kProbeLimit);
        // After a timeout the worker may still be writing to the probe, so its fields are read
        // only in the branch where the work has ended.
        if (!ended)
            g_log.PrintA(0, 0, "CPropertiesDlg::OnInitDialog: reading %s did not end within %lld s\n", m_path.c_str(),
                         static_cast<long long>(kProbeLimit.count()));
        else if (probe->file) {
            // The dialog takes the file over, while the tags stay in the probe. That is enough,
            // because FillProperties copies their text into the rows before the probe goes out of
            // scope.
            m_pSrcFile = std::move(probe->file);
            FillProperties(*m_pSrcFile, probe->read ? probe->tags.GetMetaData() : nullptr);
        }
    }
    // Places the children once by hand; the null event tells resizeEvent to skip the base class.
    resizeEvent(nullptr);
    return true;
}

// The name, folder and type rows need nothing but the path, so they remain when stat fails; size
// and modification time are then left out.
void CPropertiesDlg::FillFileFacts()
{
    m_list->clear();
    auto* general = new QTreeWidgetItem(m_list, {QString::fromStdString(S(177))});
    general->setExpanded(true);
    auto row = [&](uint32_t name, const std::string& value) {
        new QTreeWidgetItem(general, {QString::fromStdString(S(name)), QString::fromStdString(value)});
    };
    const std::filesystem::path path(m_path);
    row(910, path.filename().string());
    row(911, path.parent_path().string());
    const CFileType* type = theApp.GetFileTypeList() ? theApp.GetFileTypeList()->FindByPath(m_path) : nullptr;
    row(183, type ? type->GetDescription() : std::string());
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0)
        return;
    // A temporary list item, used for its size formatting, so the text matches what lvItem gives
    // elsewhere.
    lvItem sized;
    sized.size = uint64_t(st.st_size);
    row(913, platform::ui::Format(S(915), {sized.GetSizeText(), std::to_string(st.st_size)}));
    const QDateTime modified = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
    row(914, QLocale().toString(modified, QLocale::ShortFormat).toStdString());
}

// Takes 100-ns units and cuts off anything below a hundredth. For 37234560000, us is 3723456000
// and seconds 3723, which gives 1, 2, 3 and 45 for hours, minutes, seconds and hundredths.
std::string CPropertiesDlg::FormatDuration(int64_t duration)
{
    const int64_t us = duration / 10;
    const int64_t seconds = us / 1000000;
    const int64_t hundredths = (us % 1000000) * 100 / 1000000;
    return platform::ui::Format(S(180), {seconds / 3600, seconds / 60 % 60, seconds % 60, hundredths});
}

std::string CPropertiesDlg::AspectText(double aspect)
{
    if (aspect == 4.0 / 3.0)
        return "4:3";
    if (aspect == 16.0 / 9.0)
        return "16:9";
    return "1:1";
}

// "3" with "12" gives "3 / 12"; an empty or "0" count leaves "3". A lone "0" becomes empty, which
// makes the caller drop the row.
std::string CPropertiesDlg::NumberWithCount(const std::string& number, const std::string& count)
{
    std::string text = number;
    if (!count.empty() && count != "0")
        text = number + " / " + count;
    return text == "0" ? std::string() : text;
}

// Pass null tags when none were read; the tag group is then not made. A missing format, or one
// with ID 0, leaves the list empty.
void CPropertiesDlg::FillProperties(const bnx::CSrcFile& file, const CMetaData* tags)
{
    m_list->clear();
    const bnx::CAVFormat* format = file.m_pSrcFormat;
    if (!format || format->GetFormatID() == 0)
        return;
    auto group = [&](uint32_t title) {
        auto* item = new QTreeWidgetItem(m_list, {QString::fromStdString(S(title))});
        item->setExpanded(true);
        return item;
    };
    auto row = [](QTreeWidgetItem* g, uint32_t name, const std::string& value) {
        new QTreeWidgetItem(g, {QString::fromStdString(S(name)), QString::fromStdString(value)});
    };

    QTreeWidgetItem* general = group(177);
    std::string name;
    format->GetFormatName(name);
    row(general, 178, name);
    row(general, 179, FormatDuration(file.GetDuration()));
    row(general, 182, std::to_string(file.GetStreamCount()));

    char buf[64];
    for (int32_t i = 0; i < file.GetStreamCount(); ++i) {
        const bnx::CSrcStream* stream = file.GetStream(i);
        if (stream->m_uFlags & 1)
            continue;   // made by the program, not found in the file
        QTreeWidgetItem* g = group(181);
        const int32_t type = stream->GetStreamType();
        // A video or audio stream without its info record fails this test or the next and ends in
        // the last branch, with just a type row.
        if (type == bnx::STREAM_TYPE_VIDEO && stream->GetVideoInfo()) {
            const bnx::CBasicVideoInfo& v = *stream->GetVideoInfo();
            row(g, 183, S(184));
            std::string codec;
            if (const bnx::CVideoCodec* c = format->FindVideoCodec(v.m_iCodecID))
                c->GetIntCodecName(codec);
            row(g, 185, codec);
            // A rate of n/0 names no frame rate: the row is left out rather than divided by 0.
            if (v.m_iRate > 0 && v.m_iScale > 0) {
                // 30000 over 1001 gives "29.97 fps".
                std::snprintf(buf, sizeof buf, "%.2f fps", double(float(v.m_iRate) / float(v.m_iScale)));
                row(g, 186, buf);
            }
            row(g, 187, std::to_string(v.m_iWidth));
            row(g, 188, std::to_string(v.m_iHeight));
            row(g, 189, AspectText(v.m_dAspectRatio));
            row(g, 190, S(v.m_iInterlaceMode ? 191 : 192));
        } else if (type == bnx::STREAM_TYPE_AUDIO && stream->GetAudioInfo()) {
            const bnx::CBasicAudioInfo& a = *stream->GetAudioInfo();
            row(g, 183, S(193));
            std::string codec;
            if (const bnx::CAudioCodec* c = format->FindAudioCodec(a.m_iCodecID))
                c->GetIntCodecName(codec);
            row(g, 185, codec);
            row(g, 194, std::to_string(a.nChannels));
            row(g, 195, std::to_string(a.iSampleRate) + " hz");
            // An unknown bit rate gets no row; 128000 shows as "128.0 Kbps".
            if (a.iBitRate > 0) {
                std::snprintf(buf, sizeof buf, "%.1f Kbps", a.iBitRate * 0.001);
                row(g, 196, buf);
            }
        } else if (type == bnx::STREAM_TYPE_SUBPICTURE) {
            row(g, 183, S(197));
            row(g, 198, stream->m_szName.empty() ? S(200) : stream->m_szName);
        } else {
            row(g, 183, S(201));
        }
    }

    if (!tags)
        return;
    QTreeWidgetItem* meta = group(132);
    const std::pair<uint32_t, std::string> fields[] = {
        {135, tags->title},       {137, tags->artist},         {139, tags->album},    {141, tags->year},
        {143, tags->genre},       {146, tags->comment},        {149, tags->composer}, {152, tags->originalArtist},
        {154, tags->copyright},   {155, tags->url},            {158, tags->encodedBy},
        {160, NumberWithCount(tags->track, tags->trackCount)}, {199, tags->grouping}, {215, tags->beatsPerMinute},
        {216, NumberWithCount(tags->disc, tags->discCount)},
    };
    // Empty values are skipped, so the group holds just the tags the file carries.
    for (const auto& [id, value] : fields)
        if (!value.empty())
            row(meta, id, value);
    // Deleting a tree item also takes it out of its tree, so no bare heading is left when every
    // tag was empty.
    if (meta->childCount() == 0)
        delete meta;
}

// Reads the tree back as plain text, in display order: each heading with its name and value pairs.
std::vector<std::pair<std::string, CPropertiesDlg::Rows>> CPropertiesDlg::Groups() const
{
    std::vector<std::pair<std::string, Rows>> groups;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* g = m_list->topLevelItem(i);
        Rows rows;
        for (int j = 0; j < g->childCount(); ++j)
            rows.emplace_back(g->child(j)->text(0).toStdString(), g->child(j)->text(1).toStdString());
        groups.emplace_back(g->text(0).toStdString(), std::move(rows));
    }
    return groups;
}

// Keeps the button 5 pixels from the bottom right corner and gives the list the space above it. At
// 360 by 420 with an 80 by 24 button, the button sits at (275, 391) and the list is 386 high. The
// lower bound of 0 covers a window shorter than the button and its margins.
void CPropertiesDlg::resizeEvent(QResizeEvent* event)
{
    if (event)
        QDialog::resizeEvent(event);
    const QSize button = m_close->sizeHint();
    m_close->setGeometry(width() - button.width() - 5, height() - button.height() - 5, button.width(), button.height());
    m_list->setGeometry(0, 0, width(), std::max(0, height() - button.height() - 10));
}
