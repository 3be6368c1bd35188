/*
 * Shows the player's options in one modal dialog and carries them between the settings object and
 * the controls. COptionsDlg::Prepare makes the pages. Each BuildControls registers its controls
 * under numeric ids, and the later methods mostly find them again by those ids. The General and
 * OSD pages pass a check mark and a number through m_checked and m_number, while the DVD and file
 * type pages fill their widgets in OnInitDialog. OnOK validates the created pages before it lets
 * them write. Decoder choices and refreshed decoder lists skip that route and are stored at once,
 * so Cancel does not undo them.
 */
#include "player/OptionsDlg.h"

#include "graphs/dvd/DShowDVD.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/Resources.h"
#include "player/FileTypeList.h"
#include "player/GeneralSettings.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/PlayListDlg.h"
#include "player/VideoFrame.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

using platform::ui::Resources;

namespace {

// The value of a number edit: digits only, so anything longer than nine digits is beyond every
// limit here; an empty edit is 0.
long long EditValue(const QString& text)
{
    if (text.isEmpty())
        return 0;
    // The length is what counts, leading zeros included: "0000000005" has ten characters and is
    // treated as too large, not as 5.
    if (text.size() > 9)
        return 1000000000LL;
    return text.toLongLong();
}

// The number of a stored text when it lies in [low, high].
std::optional<int> InRange(const std::string& text, int low, int high)
{
    QString t = QString::fromStdString(text);
    bool ok = false;
    long long v = t.toLongLong(&ok);
    // An empty text fails the conversion, so it gives nullopt rather than 0. The WriteSettings
    // methods then leave the old setting as it is.
    if (!ok || t.size() > 9 || v < low || v > high)
        return std::nullopt;
    return int(v);
}

QLineEdit* NumberEdit(QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    // The star makes an empty edit acceptable to the validator; LimitWhileTyping decides what an
    // emptied edit becomes. The validator matches the whole text, so the pattern needs no anchors.
    static const QRegularExpression kDigits(QStringLiteral("[0-9]*"));
    edit->setValidator(new QRegularExpressionValidator(kDigits, edit));
    edit->setMaximumWidth(70);
    return edit;
}

QPushButton* DefaultsButton(QWidget* parent) { return new QPushButton(QObject::tr("&Default Settings"), parent); }

// The help topics of the four pages.
void OpenHelp(int context) { theApp.ShowHelp(15, context); }

// A row of a page: a label for the control, the control, and a unit after it.
QHBoxLayout* Row(QWidget* page, const QString& label, QWidget* control, const QString& unit = {})
{
    // The row has no parent yet: the caller must add it to a layout, which then owns it. The
    // labels belong to the page.
    auto* row = new QHBoxLayout;
    auto* l = new QLabel(label, page);
    // The buddy makes the label's & shortcut move the focus to the control.
    l->setBuddy(control);
    row->addWidget(l);
    row->addWidget(control);
    if (!unit.isEmpty())
        row->addWidget(new QLabel(unit, page));
    row->addStretch(1);
    return row;
}

// The data exchange of a page's check box and number edit with their members.
void ExchangeCheckAndNumber(CSAPrefsSubDlg* page, int checkId, bool& check, int editId, std::string& text, bool save)
{
    auto* box = qobject_cast<QCheckBox*>(page->GetDlgItem(checkId));
    auto* edit = qobject_cast<QLineEdit*>(page->GetDlgItem(editId));
    // If either control is missing or of another type, nothing is exchanged in either direction,
    // so the two members never get out of step.
    if (!box || !edit)
        return;
    if (save) {
        check = box->isChecked();
        text = edit->text().toStdString();
    } else {
        box->setChecked(check);
        // setText does not raise textEdited, so LimitWhileTyping leaves a stored number alone: a
        // slideshow interval of 500 is shown as 500 although typing stops at 120.
        edit->setText(QString::fromStdString(text));
    }
}

// Fills a decoder list: the default row, then the names of the stored ";" list; the stored
// choice is selected when it is one of them.
void FillDecoderList(QComboBox* list, const std::string& defaultRow, const std::string& stored, const std::string& chosen)
{
    QSignalBlocker block(list);
    list->clear();
    list->addItem(QString::fromStdString(defaultRow));
    list->setCurrentIndex(0);
    size_t start = 0;
    // The list may start with ";", as OnRefreshDecoderLists writes it. ";A;B" gives an empty name
    // at 0, which is skipped, then "A" at 1 and "B" at 3; start becomes 5, past the size of 4, and
    // the loop ends. An empty list makes one pass and adds nothing.
    while (start <= stored.size()) {
        size_t end = stored.find(';', start);
        if (end == std::string::npos)
            end = stored.size();
        std::string name = stored.substr(start, end - start);
        if (!name.empty()) {
            list->addItem(QString::fromStdString(name));
            // Without a match row 0 stays selected and the stored choice is not touched. When a
            // name occurs twice, its last row is selected.
            if (name == chosen)
                list->setCurrentIndex(list->count() - 1);
        }
        start = end + 1;
    }
}

} // namespace

void LimitWhileTyping(QLineEdit* edit, int low, int high)
{
    // textEdited comes from the user's typing only, so the setText calls below do not call this
    // again. With limits 1 and 10, typing 12 turns into 10, and clearing the edit gives 0 and so
    // 1.
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit, low, high](const QString& text) {
        long long v = EditValue(text);
        if (v < low)
            edit->setText(QString::number(low));
        else if (v > high)
            edit->setText(QString::number(high));
    });
}

void COptionsPage::ShowHelp() { OpenHelp(m_helpTopic); }

// This never refuses a page, whatever the number is. The range is checked later, when
// WriteSettings passes the edit's text to InRange and drops what does not fit.
bool COptionsCheckAndNumberPage::UpdateData(bool saveAndValidate)
{
    ExchangeCheckAndNumber(this, m_checkId, m_checked, m_numberId, m_number, saveAndValidate);
    return true;
}

QPushButton* COptionsPage::AddDefaultsRow(QBoxLayout* layout)
{
    auto* defaults = AddControl(1066, DefaultsButton(this));
    // The virtual call is made at the click, so this one connection reaches the OnDefaultSettings
    // of whichever page was built.
    connect(defaults, &QPushButton::clicked, this, [this] { OnDefaultSettings(); });
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(defaults);
    layout->addLayout(bottom);
    return defaults;
}

// --- General ---------------------------------------------------------------------------------

void COptionsGeneral::BuildControls()
{
    auto* layout = new QVBoxLayout(this);
    auto* stick = AddControl(1028, new QCheckBox(tr("&Keep Zorvan Media Player windows together when moving"), this));
    layout->addWidget(stick);
    auto* interval = AddControl(1038, NumberEdit(this));
    LimitWhileTyping(interval, 1, 120);
    layout->addLayout(Row(this, tr("&Interval between photos in slideshow:"), interval, tr("seconds")));
    layout->addStretch(1);
    AddDefaultsRow(layout);
    // The controls are not set here. The members hold the values until UpdateData(false) copies
    // them into the controls.
    m_checked = m_pDlg->Settings().StickWindows;
    m_number = std::to_string(m_pDlg->Settings().VideoWnd.ChangeImageTime);
}

void COptionsGeneral::WriteSettings(CGeneralSettings& settings) const
{
    settings.StickWindows = IsButtonChecked(1028);
    // The range is wider than the typing limit of 120, so a stored interval of 500 that the user
    // did not edit survives OK. The text is read from the edit itself, not from m_number.
    if (auto* edit = static_cast<QLineEdit*>(GetDlgItem(1038)))
        if (auto v = InRange(edit->text().toStdString(), 1, 10000))
            settings.VideoWnd.ChangeImageTime = *v;
}

void COptionsGeneral::OnDefaultSettings()
{
    // Only the controls change; the settings follow when OnOK calls WriteSettings.
    SetButtonCheck(1028, true);
    static_cast<QLineEdit*>(GetDlgItem(1038))->setText(QStringLiteral("5"));
}

// --- On-Screen Display -----------------------------------------------------------------------

namespace {
// The position buttons with the OSDPosition value each stands for, in the order OK checks them.
const std::pair<int, int> kPositions[] = {{1045, 0}, {1049, 2}, {1047, 6}, {1050, 8}};
} // namespace

void COptionsOSD::BuildControls()
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(AddControl(1043, new QCheckBox(tr("&Enable On-Screen Display (OSD)"), this)));
    auto* seconds = AddControl(1044, NumberEdit(this));
    LimitWhileTyping(seconds, 1, 10);
    layout->addLayout(Row(this, tr("&Display OSD on the Preview window for:"), seconds, tr("seconds")));
    auto* grid = new QGridLayout;
    auto* group = new QButtonGroup(this);
    const std::pair<int, QString> buttons[] = {
        {1045, tr("&Top left")}, {1049, tr("Top &right")}, {1047, tr("&Bottom left")}, {1050, tr("Bottom &right")}};
    int cell = 0;
    for (const auto& [id, text] : buttons) {
        auto* radio = AddControl(id, new QRadioButton(text, this));
        group->addButton(radio);
        // The order of the buttons array sets the places: entries 0 and 1 fill the upper row, and
        // entry 2, bottom left, goes to row 1, column 0.
        grid->addWidget(radio, cell / 2, cell % 2);
        ++cell;
    }
    layout->addLayout(grid);
    layout->addStretch(1);
    AddDefaultsRow(layout);

    const CVideoSettings& video = m_pDlg->Settings().VideoWnd;
    // Any nonzero value checks the box, and WriteSettings writes it back as 1, so a stored 2
    // becomes 1 on OK.
    m_checked = video.OSDDisplay != 0;
    m_number = std::to_string(video.ShowStatus);
    // A stored position that is not in kPositions leaves all four buttons unchecked. WriteSettings
    // then finds none checked and keeps the stored value.
    for (const auto& [id, value] : kPositions)
        static_cast<QRadioButton*>(GetDlgItem(id))->setChecked(video.OSDPosition == value);
}

void COptionsOSD::WriteSettings(CGeneralSettings& settings) const
{
    CVideoSettings& video = settings.VideoWnd;
    video.OSDDisplay = IsButtonChecked(1043) ? 1 : 0;
    // As with the slideshow interval, the range is wider than the typing limits of 1 to 10: a
    // stored 0 or 30 is kept if the user leaves it alone.
    if (auto* edit = static_cast<QLineEdit*>(GetDlgItem(1044)))
        if (auto v = InRange(edit->text().toStdString(), 0, 99))
            video.ShowStatus = *v;
    for (const auto& [id, value] : kPositions) {
        if (IsButtonChecked(id)) {
            video.OSDPosition = value;
            break;
        }
    }
}

void COptionsOSD::OnDefaultSettings()
{
    SetButtonCheck(1043, false);
    // An exclusive group cannot uncheck its checked button; checking another one does it.
    SetButtonCheck(1049, true);
    static_cast<QLineEdit*>(GetDlgItem(1044))->setText(QStringLiteral("3"));
}

// --- Playing DVDs ----------------------------------------------------------------------------

void COptionsDVD::BuildControls()
{
    auto* layout = new QVBoxLayout(this);
    auto* group = new QButtonGroup(this);
    const std::pair<int, QString> buttons[] = {{1061, tr("&Prompt to resume at last position")},
                                               {1062, tr("Automatically resume at &last position")},
                                               {1063, tr("Automatically &start playing from the beginning")}};
    for (const auto& [id, text] : buttons) {
        auto* radio = AddControl(id, new QRadioButton(text, this));
        group->addButton(radio);
        layout->addWidget(radio);
    }
    auto* grid = new QGridLayout;
    // Both lists stay empty until OnInitDialog fills them.
    m_vidList = AddControl(1033, new QComboBox(this));
    m_audList = AddControl(1034, new QComboBox(this));
    auto* vidLabel = new QLabel(tr("&Video decoder:"), this);
    vidLabel->setBuddy(m_vidList);
    auto* audLabel = new QLabel(tr("&Audio decoder:"), this);
    audLabel->setBuddy(m_audList);
    grid->addWidget(vidLabel, 0, 0);
    grid->addWidget(m_vidList, 0, 1);
    grid->addWidget(audLabel, 1, 0);
    grid->addWidget(m_audList, 1, 1);
    grid->setColumnStretch(1, 1);
    layout->addSpacing(8);
    layout->addLayout(grid);
    auto* refresh = AddControl(1031, new QPushButton(tr("&Refresh Decoder Lists"), this));
    auto* refreshRow = new QHBoxLayout;
    refreshRow->addStretch(1);
    refreshRow->addWidget(refresh);
    layout->addLayout(refreshRow);
    layout->addStretch(1);
    AddDefaultsRow(layout);

    connect(refresh, &QPushButton::clicked, this, [this] { OnRefreshDecoderLists(); });
    // Only a choice of the user's is written: filling or resetting a list writes nothing.
    connect(m_vidList, &QComboBox::activated, this, [this] { OnSelChange(m_vidList, "DvdVidDecSel"); });
    connect(m_audList, &QComboBox::activated, this, [this] { OnSelChange(m_audList, "DvdAudDecSel"); });
}

bool COptionsDVD::OnInitDialog()
{
    int resume = m_pDlg->Settings().VideoWnd.AutoBookmarkDVD;
    // This mapping must stay the inverse of the one in WriteSettings: 1 is 1063, 2 is 1062, and
    // anything else is 1061. A stored value other than 1 or 2 is therefore written back as 0.
    SetButtonCheck(resume == 1 ? 1063 : resume == 2 ? 1062 : 1061, true);
    // The names come from the stored list, so opening the page enumerates no decoders;
    // OnRefreshDecoderLists does that.
    FillDecoderList(m_vidList, Resources::LoadString(130), GetProfileString("DVD", "DvdVidDecList", ""),
                    GetProfileString("DVD", "DvdVidDecSel", ""));
    FillDecoderList(m_audList, Resources::LoadString(129), GetProfileString("DVD", "DvdAudDecList", ""),
                    GetProfileString("DVD", "DvdAudDecSel", ""));
    return true;
}

void COptionsDVD::OnSelChange(QComboBox* list, const char* key)
{
    // The name is stored rather than the row number, so a refresh that reorders the rows does not
    // change its meaning. Choosing the default row stores that row's label; unless a decoder has
    // the same name, FillDecoderList finds no match next time and selects row 0 again.
    std::string text = list->currentText().toStdString();
    if (!text.empty())
        WriteProfileString("DVD", key, text);
}

void COptionsDVD::OnRefreshDecoderLists()
{
    // Override cursors stack, so each path out of this method has to reach the restore call at its
    // end. An early return would leave the wait cursor showing.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // A failed enumeration keeps the names it found before failing (none when it failed at once).
    std::vector<std::string> video, audio;
    CDShowDVD::GetVidDecList(video);
    CDShowDVD::GetAudDecList(audio);
    auto refill = [](QComboBox* list, const std::string& defaultRow, const std::vector<std::string>& names) {
        QSignalBlocker block(list);
        list->clear();
        list->addItem(QString::fromStdString(defaultRow));
        std::string stored;
        for (const std::string& name : names) {
            list->addItem(QString::fromStdString(name));
            // Each name gets a ";" in front, so two decoders give ";A;B" and none gives an empty
            // string, which also clears the stored list.
            stored += ";" + name;
        }
        // The list shows the default row, but the stored choice is not rewritten. The next
        // OnInitDialog selects it again if the new list still has that name.
        list->setCurrentIndex(0);
        return stored;
    };
    WriteProfileString("DVD", "DvdVidDecList", refill(m_vidList, Resources::LoadString(130), video));
    WriteProfileString("DVD", "DvdAudDecList", refill(m_audList, Resources::LoadString(129), audio));
    QApplication::restoreOverrideCursor();
}

void COptionsDVD::WriteSettings(CGeneralSettings& settings) const
{
    settings.VideoWnd.AutoBookmarkDVD = IsButtonChecked(1063) ? 1 : IsButtonChecked(1062) ? 2 : 0;
}

void COptionsDVD::OnDefaultSettings()
{
    SetButtonCheck(1061, true);
    m_vidList->setCurrentIndex(0);
    m_audList->setCurrentIndex(0);
}

// --- File Associations -----------------------------------------------------------------------

void COptionsFileTypes::BuildControls()
{
    auto* layout = new QHBoxLayout(this);
    m_tree = AddControl(1056, new QTreeWidget(this));
    m_tree->setHeaderHidden(true);
    m_tree->setIconSize(QSize(16, 16));
    // Long rows scroll sideways rather than losing their extensions.
    m_tree->header()->setStretchLastSection(false);
    m_tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(m_tree, 1);
    auto* side = new QVBoxLayout;
    auto* all = AddControl(1058, new QPushButton(tr("&Select All"), this));
    auto* none = AddControl(1057, new QPushButton(tr("&Clear All"), this));
    auto* defaults = AddControl(1066, DefaultsButton(this));
    connect(defaults, &QPushButton::clicked, this, [this] { OnDefaultSettings(); });
    side->addWidget(all);
    side->addWidget(none);
    side->addStretch(1);
    side->addWidget(defaults);
    layout->addLayout(side);
    connect(all, &QPushButton::clicked, this, [this] {
        // Without the block, itemChanged would run OnItemChanged for the rows as they are set, and
        // its propagation would interfere with the marks being set here.
        QSignalBlocker block(m_tree);
        theApp.GetFileTypeList()->SetAllChecks(m_tree, true);
        m_tree->viewport()->update();
    });
    // Clear All shares the handler of Default Settings, because the default of this page is that
    // no type is checked.
    connect(none, &QPushButton::clicked, this, [this] { OnDefaultSettings(); });
}

bool COptionsFileTypes::OnInitDialog()
{
    CFileTypeList* list = theApp.GetFileTypeList();
    {
        // The marks loaded here are the starting state, not clicks of the user, so they must raise
        // no itemChanged.
        QSignalBlocker block(m_tree);
        list->FillAssociationTree(m_tree);
        list->SortTree(m_tree);
        list->LoadAssociationChecks(m_tree);
    }
    for (int g = 0; g < m_tree->topLevelItemCount(); ++g)
        m_tree->topLevelItem(g)->setExpanded(true);
    // An empty tree has no item 0 to scroll to.
    if (m_tree->topLevelItemCount() > 0)
        m_tree->scrollToItem(m_tree->topLevelItem(0));
    // Connected only after the tree is filled and expanded, so OnItemChanged sees later changes
    // only.
    connect(m_tree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) { OnItemChanged(item); });
    return true;
}

void COptionsFileTypes::OnItemChanged(QTreeWidgetItem* item)
{
    // Together with the blocker below, this keeps marks set during the propagation from starting
    // another round.
    if (m_adjusting)
        return;
    // The view has toggled the mark already; the propagation is worked out from the state before.
    m_adjusting = true;
    {
        QSignalBlocker block(m_tree);
        Qt::CheckState now = item->checkState(0);
        // When the user checks a row, now is Checked: the row goes back to Unchecked,
        // OnItemCheckChanged works from that, and now is written last. The clicked row therefore
        // ends with the user's mark whatever the propagation did to it.
        item->setCheckState(0, now == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        theApp.GetFileTypeList()->OnItemCheckChanged(m_tree, item);
        item->setCheckState(0, now);
    }
    m_adjusting = false;
    m_tree->viewport()->update();
}

void COptionsFileTypes::ApplyAssociations()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    theApp.GetFileTypeList()->ApplyAssociations(m_tree);
    QApplication::restoreOverrideCursor();
    // The associations are worked out from the tree, so its data may be freed only after they are
    // applied.
    FreeTreeData();
}

void COptionsFileTypes::FreeTreeData()
{
    // Changes to rows while their data is being freed must not reach OnItemChanged.
    QSignalBlocker block(m_tree);
    theApp.GetFileTypeList()->FreeTreeData(m_tree);
}

void COptionsFileTypes::OnDefaultSettings()
{
    QSignalBlocker block(m_tree);
    theApp.GetFileTypeList()->SetAllChecks(m_tree, false);
    m_tree->viewport()->update();
}

// --- The dialog ------------------------------------------------------------------------------

COptionsDlg::COptionsDlg(CGeneralSettings& settings, QWidget* parent) : CSAPrefsDialog(parent), m_settings(settings)
{
    setWindowTitle(tr("Options"));
}

COptionsDlg::~COptionsDlg() { DeletePages(); }

void COptionsDlg::DeletePages()
{
    m_general.reset();
    m_fileTypes.reset();
    m_osd.reset();
    m_dvd.reset();
}

void COptionsDlg::Prepare(int startPage)
{
    // On an initialised dialog this does nothing, so a start page passed to Run after an earlier
    // Prepare has no effect.
    if (IsInitialised())
        return;
    DeletePages();
    m_general = std::make_unique<COptionsGeneral>(this);
    m_fileTypes = std::make_unique<COptionsFileTypes>(this);
    m_osd = std::make_unique<COptionsOSD>(this);
    m_dvd = std::make_unique<COptionsDVD>(this);
    // The order of these calls gives the numbers startPage uses: 0 General, 1 File Associations, 2
    // On-Screen Display, 3 Playing DVDs. The pages are passed as plain pointers; the unique_ptr
    // members own them.
    AddPage(m_general.get(), Resources::LoadString(245), 34);
    AddPage(m_fileTypes.get(), Resources::LoadString(256), 40);
    AddPage(m_osd.get(), Resources::LoadString(250), 14);
    AddPage(m_dvd.get(), Resources::LoadString(247), 5);
    SetValidateBeforeChangingPages(true);
    // The check needs the pages to be added already, since their count is the limit. A number
    // outside it, such as -1, sets no start page.
    if (startPage >= 0 && startPage < GetPageCount())
        SetStartPage(startPage);
    OnInitDialog();
}

int COptionsDlg::Run(int startPage, QWidget* parent)
{
    if (parent)
        setParent(parent, windowFlags());
    Prepare(startPage);
    // The pointers are read once and used again after exec, so these windows must outlive the
    // dialog's run. One that does not exist yet is null and is skipped.
    QWidget* windows[] = {theApp.GetMainFrame(), theApp.GetPlayListWnd(), theApp.GetVideoWnd()};
    for (QWidget* w : windows)
        if (w)
            w->setEnabled(false);
    // The dialog itself stays usable although its parent is disabled.
    setEnabled(true);
    int result = exec();
    // All three are enabled again, whatever their state was before the dialog ran.
    for (QWidget* w : windows)
        if (w)
            w->setEnabled(true);
    return result == QDialog::Accepted ? platform::ui::IDOK : platform::ui::IDCANCEL;
}

void COptionsDlg::OnOK()
{
    // All checks come before the first write: one page that refuses keeps the dialog open with the
    // settings and associations untouched. A page that was not created has no controls to check or
    // read.
    CSAPrefsSubDlg* pages[] = {m_general.get(), m_osd.get(), m_fileTypes.get(), m_dvd.get()};
    for (CSAPrefsSubDlg* page : pages)
        if (page && page->IsCreated() && !page->Validate())
            return;
    // WriteSettings changes only the settings object in memory; COvPlayerApp::ExitInstance calls
    // its SaveAll.
    if (m_general && m_general->IsCreated())
        m_general->WriteSettings(m_settings);
    if (m_osd && m_osd->IsCreated())
        m_osd->WriteSettings(m_settings);
    if (m_dvd && m_dvd->IsCreated())
        m_dvd->WriteSettings(m_settings);
    // This step takes effect outside the settings object, so it runs after every page has passed
    // and the others have written.
    if (m_fileTypes && m_fileTypes->IsCreated())
        m_fileTypes->ApplyAssociations();
    CSAPrefsDialog::OnOK();
}

void COptionsDlg::OnCancel()
{
    // On OK, ApplyAssociations frees this data; here the marks are dropped without being applied.
    if (m_fileTypes && m_fileTypes->IsCreated())
        m_fileTypes->FreeTreeData();
    CSAPrefsDialog::OnCancel();
}
