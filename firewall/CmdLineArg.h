#pragma once
// One command-line argument: a switch name (empty for a plain argument) and a value.
#include <string>
#include <utility>

class CCmdLineArg {
public:
    CCmdLineArg() = default;
    virtual ~CCmdLineArg() = default;

    const std::string& GetName() const { return m_strName; }
    void SetName(std::string name) { m_strName = std::move(name); }
    const std::string& GetValue() const { return m_strValue; }
    // Stores `text` without a leading double quote and, when there was one, without a
    // trailing double quote either.
    void SetValue(const std::string& text);

private:
    std::string m_strName;
    std::string m_strValue;
};
