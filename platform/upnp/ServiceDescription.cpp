/*
 * Turns a service's XML description into plain structs and answers questions about its data types.
 * ParseServiceDescription walks the action list, then the state table, and gives up on the first
 * malformed entry, so a caller gets a complete description or none. Arguments refer to state
 * variables by name only, and ArgumentType resolves that link when asked. IsValidValue and
 * EmptyValueOf work on the type name alone and need no parsed description.
 */
#include "platform/upnp/ServiceDescription.h"

#include "platform/upnp/TextUtil.h"
#include "platform/upnp/XmlDom.h"

#include <charconv>
#include <cstdint>

namespace platform::upnp {

namespace {

constexpr std::string_view kServiceNs = "urn:schemas-upnp-org:service-1-0";

// True when the whole text is a decimal integer within T's range. For uint8_t, "255" passes, "256"
// fails as out of range, "-1" fails because an unsigned parse takes no minus sign, and "12a" fails
// because parsing stops before the end.
template <class T> bool FitsInteger(std::string_view text)
{
    // std::from_chars does not accept a leading plus sign, so it is removed first; a lone "+" then
    // counts as empty.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

// The name must match exactly, case included, and the first of several equal names wins. The
// pointer refers into the vector, so it holds only while the description lives and its actions are
// not changed.
const ScpdAction* ServiceDescription::FindAction(std::string_view name) const
{
    for (const ScpdAction& action : actions)
        if (action.name == name)
            return &action;
    return nullptr;
}

const ScpdStateVariable* ServiceDescription::FindVariable(std::string_view name) const
{
    for (const ScpdStateVariable& variable : variables)
        if (variable.name == name)
            return &variable;
    return nullptr;
}

std::string_view ServiceDescription::ArgumentType(const ScpdArgument& argument) const
{
    // An argument that names no variable, or one missing from the table, falls back to "string", a
    // type for which IsValidValue accepts any text. The view may point into this description, so
    // it must not outlive it.
    const ScpdStateVariable* variable = FindVariable(argument.relatedStateVariable);
    return variable ? std::string_view(variable->dataType) : std::string_view("string");
}

std::optional<ServiceDescription> ParseServiceDescription(std::string_view text)
{
    const xml::DocPtr doc = xml::Parse(text);
    if (!doc)
        return std::nullopt;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!xml::Is(root, kServiceNs, "scpd"))
        return std::nullopt;

    ServiceDescription description;
    for (const xmlNode* actionNode : xml::Children(xml::Child(root, kServiceNs, "actionList"))) {
        if (!xml::Is(actionNode, kServiceNs, "action"))
            continue;
        ScpdAction action;
        action.name = xml::TrimmedText(xml::Child(actionNode, kServiceNs, "name"));
        if (action.name.empty())
            return std::nullopt;
        for (const xmlNode* argNode : xml::Children(xml::Child(actionNode, kServiceNs, "argumentList"))) {
            if (!xml::Is(argNode, kServiceNs, "argument"))
                continue;
            ScpdArgument argument;
            argument.name = xml::TrimmedText(xml::Child(argNode, kServiceNs, "name"));
            // Lowercased before the check, so "IN" and "Out" are accepted too.
            const std::string direction = AsciiLower(xml::TrimmedText(xml::Child(argNode, kServiceNs, "direction")));
            argument.relatedStateVariable = xml::TrimmedText(xml::Child(argNode, kServiceNs, "relatedStateVariable"));
            if (argument.name.empty() || (direction != "in" && direction != "out"))
                return std::nullopt;
            argument.out = direction == "out";
            action.arguments.push_back(std::move(argument));
        }
        description.actions.push_back(std::move(action));
    }
    for (const xmlNode* varNode : xml::Children(xml::Child(root, kServiceNs, "serviceStateTable"))) {
        if (!xml::Is(varNode, kServiceNs, "stateVariable"))
            continue;
        ScpdStateVariable variable;
        variable.name = xml::TrimmedText(xml::Child(varNode, kServiceNs, "name"));
        variable.dataType = xml::TrimmedText(xml::Child(varNode, kServiceNs, "dataType"));
        if (variable.name.empty() || variable.dataType.empty())
            return std::nullopt;
        // xmlGetProp returns an allocated copy, or null when the attribute is absent; null leaves
        // the default of true, and a copy must go back through xmlFree.
        xmlChar* sendEvents = xmlGetProp(varNode, reinterpret_cast<const xmlChar*>("sendEvents"));
        if (sendEvents) {
            // Only "no" in any case turns events off; any other text counts as yes.
            variable.sendEvents = AsciiLower(reinterpret_cast<const char*>(sendEvents)) != "no";
            xmlFree(sendEvents);
        }
        for (const xmlNode* value : xml::Children(xml::Child(varNode, kServiceNs, "allowedValueList")))
            if (xml::Is(value, kServiceNs, "allowedValue"))
                variable.allowedValues.push_back(xml::TrimmedText(value));
        description.variables.push_back(std::move(variable));
    }
    return description;
}

bool IsValidValue(std::string_view dataType, std::string_view value)
{
    // Type names are compared without regard to case. Allowed values are not looked at here, only
    // the form and range of the text.
    const std::string type = AsciiLower(dataType);
    if (type == "ui1")
        return FitsInteger<uint8_t>(value);
    if (type == "ui2")
        return FitsInteger<uint16_t>(value);
    if (type == "ui4")
        return FitsInteger<uint32_t>(value);
    if (type == "i1")
        return FitsInteger<int8_t>(value);
    if (type == "i2")
        return FitsInteger<int16_t>(value);
    if (type == "i4" || type == "int")
        return FitsInteger<int32_t>(value);
    if (type == "boolean") {
        const std::string lower = AsciiLower(value);
        return lower == "0" || lower == "1" || lower == "true" || lower == "false" || lower == "yes" || lower == "no";
    }
    return true;
}

std::string EmptyValueOf(std::string_view dataType)
{
    // This list is wider than the types IsValidValue checks: "r4" or "float" accept any text
    // there, yet an empty text is still no number, so they get "0" here as well.
    static const char* const kNumeric[] = {"ui1", "ui2", "ui4", "i1", "i2", "i4", "int", "r4", "r8",
                                           "number", "fixed.14.4", "float", "boolean"};
    const std::string type = AsciiLower(dataType);
    for (const char* numeric : kNumeric)
        if (type == numeric)
            return "0";
    return {};
}

} // namespace platform::upnp
