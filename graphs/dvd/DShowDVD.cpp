#include "graphs/dvd/DShowDVD.h"

using platform::com::E_NOTIMPL;
using platform::com::HRESULT;

CDShowDVD::CDShowDVD()
{
    m_Settings.Load();
    m_csFilePath = m_Settings.GetDrive();
}

CDShowDVD::~CDShowDVD() { ReleaseAll(); }

void CDShowDVD::ReleaseAll() {}

HRESULT CDShowDVD::PlayDVD(const char*) { return E_NOTIMPL; }
HRESULT CDShowDVD::PlayDVDAuto(const std::string&) { return E_NOTIMPL; }
HRESULT CDShowDVD::PlayDVDManual(const std::string&) { return E_NOTIMPL; }
HRESULT CDShowDVD::Run() { return E_NOTIMPL; }
HRESULT CDShowDVD::Close() { return E_NOTIMPL; }
HRESULT CDShowDVD::GetDVDEvent(platform::dshow::LONG*, platform::dshow::LONG_PTR*, platform::dshow::LONG_PTR*)
{
    return E_NOTIMPL;
}
HRESULT CDShowDVD::SetNotifyWindow(platform::win::HWND) { return E_NOTIMPL; }
HRESULT CDShowDVD::UpdateVideoWndSize() { return E_NOTIMPL; }
HRESULT CDShowDVD::GetCurrentPos(platform::dshow::REFERENCE_TIME*) { return E_NOTIMPL; }
HRESULT CDShowDVD::put_Volume(long) { return E_NOTIMPL; }
HRESULT CDShowDVD::SeekFrame(int) { return E_NOTIMPL; }
HRESULT CDShowDVD::SelectNextAngle() { return E_NOTIMPL; }
HRESULT CDShowDVD::SetPlaySpeed(int, double) { return E_NOTIMPL; }
double CDShowDVD::GetPlaySpeed(int) const { return 0; }
int CDShowDVD::IsDVDFolder(const std::string&) { return 1; }
HRESULT CDShowDVD::FindDVDDrives(std::map<int, std::string>*, std::map<int, std::string>*) { return E_NOTIMPL; }
HRESULT CDShowDVD::SelectDrive(int) { return E_NOTIMPL; }
HRESULT CDShowDVD::GetVidDecList(std::vector<std::string>&) { return E_NOTIMPL; }
HRESULT CDShowDVD::GetAudDecList(std::vector<std::string>&) { return E_NOTIMPL; }
HRESULT CDShowDVD::Connect(bool, platform::dshow::IGraphBuilder*, platform::dshow::IPin*, platform::dshow::IBaseFilter*)
{
    return E_NOTIMPL;
}
std::string CDShowDVD::DecoderDisplayName(const std::string&) { return {}; }
