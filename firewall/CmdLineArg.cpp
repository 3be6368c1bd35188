/*
 * Stores a value and strips its quotes; a lone double quote leaves it empty.
 */
#include "firewall/CmdLineArg.h"

void CCmdLineArg::SetValue(const std::string& text)
{
    m_strValue = text;
    if (!m_strValue.empty() && m_strValue.front() == '"') {
        m_strValue.erase(0, 1);
        if (!m_strValue.empty() && m_strValue.back() == '"')
            m_strValue.pop_back();
    }
}
