#pragma once
// Service descriptions (SCPD documents): the actions, their arguments and the state
// variables, as the host needs them to check control requests and to send events.
//
// Contract
// - ParseServiceDescription reads an scpd document in the namespace
//   "urn:schemas-upnp-org:service-1-0". Every action and argument needs a name, every
//   argument a direction of "in" or "out"; every state variable needs a name and a data type.
//   sendEvents defaults to "yes". Anything else gives nullopt.
// - IsValidValue tells whether a text is a value of a UPnP data type. Types other than the
//   integer types and boolean accept any text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::upnp {

struct ScpdArgument {
    std::string name;
    bool out = false;
    std::string relatedStateVariable;
};

struct ScpdAction {
    std::string name;
    std::vector<ScpdArgument> arguments;   // in description order
};

struct ScpdStateVariable {
    std::string name;
    std::string dataType;
    bool sendEvents = true;
    std::vector<std::string> allowedValues;
};

struct ServiceDescription {
    std::vector<ScpdAction> actions;
    std::vector<ScpdStateVariable> variables;   // in description order

    const ScpdAction* FindAction(std::string_view name) const;
    const ScpdStateVariable* FindVariable(std::string_view name) const;
    // The data type of an argument's related state variable; "string" when it names none.
    std::string_view ArgumentType(const ScpdArgument& argument) const;
};

std::optional<ServiceDescription> ParseServiceDescription(std::string_view xml);

bool IsValidValue(std::string_view dataType, std::string_view value);

// What the host sends for a variable whose service left its value empty: "0" for the number
// and boolean types (an empty text is no value of those), the empty text for the others.
std::string EmptyValueOf(std::string_view dataType);

} // namespace platform::upnp
