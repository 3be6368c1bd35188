// The nftables backend: our own inet table with a verdict map of open ports.
//
//   table inet zorvan_firewall {
//       map open_ports {
//           type inet_service . inet_proto : verdict
//           elements = { 50000 . tcp comment "Zorvan Media Sharing Service" : accept }
//       }
//       chain input {
//           type filter hook input priority filter; policy accept;
//           th dport . meta l4proto vmap @open_ports comment "Zorvan open ports"
//       }
//   }
//
// Commands go to libnftables as JSON built with a JSON library, so a name can never
// change the command it is part of.
#include "platform/firewall/Firewall.h"

#include <nftables/libnftables.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace platform::firewall {

namespace {

using json = nlohmann::json;

// ReadState recognises the rule by this text. With a different text, Add would not find a rule
// already in place and would append a second one.
constexpr const char* kRuleComment = "Zorvan open ports";
// libnftnl keeps at most 128 bytes of a comment, the terminating zero included.
constexpr size_t kMaxComment = 127;

// One libnftables context with buffered JSON output; nothing goes to the terminal.
class NftContext {
public:
    // A failed allocation leaves m_ctx null, which Valid reports; Run does not test for it, so
    // Valid has to be asked first.
    NftContext() : m_ctx(nft_ctx_new(NFT_CTX_DEFAULT))
    {
        if (!m_ctx)
            return;
        // The JSON flag governs both directions: libnftables then accepts JSON commands and prints
        // its listings as JSON, which ReadState parses. The two buffer calls are what give Run an
        // output and an error text to fetch.
        nft_ctx_output_set_flags(m_ctx, NFT_CTX_OUTPUT_JSON);
        nft_ctx_buffer_output(m_ctx);
        nft_ctx_buffer_error(m_ctx);
    }
    ~NftContext()
    {
        if (m_ctx)
            nft_ctx_free(m_ctx);
    }
    // The context is a raw owned pointer, and a copy would free it a second time.
    NftContext(const NftContext&) = delete;
    NftContext& operator=(const NftContext&) = delete;

    bool Valid() const { return m_ctx != nullptr; }

    // Runs one JSON command document as one transaction; `output` gets what it printed.
    HRESULT Run(const json& commands, std::string* output = nullptr)
    {
        const std::string text = commands.dump();
        if (nft_run_cmd_from_buffer(m_ctx, text.c_str()) != 0)
            return ResultOfError(nft_ctx_get_error_buffer(m_ctx));
        if (output) {
            // The buffer belongs to the context and is overwritten by later commands, so its text
            // is copied out.
            const char* out = nft_ctx_get_output_buffer(m_ctx);
            *output = out ? out : "";
        }
        return S_OK;
    }

private:
    // libnftables reports failures as text that ends in the kernel's strerror.
    static HRESULT ResultOfError(const char* error)
    {
        const std::string text = error ? error : "";
        if (text.find("Operation not permitted") != std::string::npos
            || text.find("Permission denied") != std::string::npos)
            return E_ACCESSDENIED;
        // Listing a table that does not exist ends here. Add depends on this code being distinct
        // from E_FAIL: it takes E_NOT_FOUND as the signal to create everything.
        if (text.find("No such file or directory") != std::string::npos)
            return E_NOT_FOUND;
        return E_FAIL;
    }

    nft_ctx* m_ctx;
};

json ProtocolName(IpProtocol protocol)
{
    return protocol == IpProtocol::Udp ? "udp" : "tcp";
}

std::optional<IpProtocol> ProtocolOf(const json& value)
{
    // Accepts the name or the number: "tcp" and 6 both give Tcp, "udp" and 17 both give Udp, and
    // another protocol gives nullopt.
    if (value.is_string()) {
        if (value == "tcp")
            return IpProtocol::Tcp;
        if (value == "udp")
            return IpProtocol::Udp;
    } else if (value.is_number_integer()) {
        const int number = value.get<int>();
        if (number == static_cast<int>(IpProtocol::Tcp) || number == static_cast<int>(IpProtocol::Udp))
            return static_cast<IpProtocol>(number);
    }
    return std::nullopt;
}

// What of our table exists, and the entry asked for.
struct TableState {
    bool table = false;
    bool chain = false;
    bool rule = false;
    // Stays empty when the map holds no element for the requested port and protocol.
    std::optional<OpenPort> entry;
};

// Reads one map element: [key, verdict] where key is {"concat": [port, proto]} or
// {"elem": {"val": {"concat": [...]}, "comment": "..."}}.
std::optional<OpenPort> ParseElement(const json& element)
{
    if (!element.is_array() || element.size() != 2)
        return std::nullopt;
    // key starts at the outer object and moves inward to "val" when the element is wrapped, so
    // both forms share the checks below. A wrapped key of 50000 and "tcp" with the comment "Media"
    // and an accept verdict yields port 50000, Tcp, name "Media", enabled.
    const json* key = &element[0];
    OpenPort entry;
    if (key->is_object() && key->contains("elem")) {
        const json& wrapped = (*key)["elem"];
        if (wrapped.contains("comment") && wrapped["comment"].is_string())
            entry.Name = wrapped["comment"].get<std::string>();
        if (!wrapped.contains("val"))
            return std::nullopt;
        key = &wrapped["val"];
    }
    if (!key->is_object() || !key->contains("concat"))
        return std::nullopt;
    const json& parts = (*key)["concat"];
    // A port that is not a plain integer, such as a range object, is no single entry and is turned
    // away.
    if (!parts.is_array() || parts.size() != 2 || !parts[0].is_number_integer())
        return std::nullopt;
    const std::optional<IpProtocol> protocol = ProtocolOf(parts[1]);
    if (!protocol)
        return std::nullopt;
    entry.Port = parts[0].get<int32_t>();
    entry.Protocol = *protocol;
    // The verdict is an object whose member name matters and whose value is null, so only its
    // presence is tested. Continue, or another verdict than accept, reads as disabled.
    entry.Enabled = element[1].is_object() && element[1].contains("accept");
    return entry;
}

// Works on one table through its own libnftables context. Nothing is cached: Item and Add list the
// table afresh on each call, so changes made by others are seen.
class NftOpenPorts final : public OpenPorts {
public:
    explicit NftOpenPorts(std::string table) : m_table(std::move(table)) {}
    bool Valid() const { return m_nft.Valid(); }

    HRESULT Item(int32_t port, IpProtocol protocol, OpenPort& entry) override
    {
        if (HRESULT hr = CheckPort(port, protocol); FAILED(hr))
            return hr;
        TableState state;
        // A missing table yields E_NOT_FOUND, the same answer as a missing entry, so a machine
        // where nothing was ever added needs no special case.
        if (HRESULT hr = ReadState(port, protocol, state); FAILED(hr))
            return hr;
        if (!state.entry)
            return E_NOT_FOUND;
        entry = *state.entry;
        return S_OK;
    }

    HRESULT Add(const OpenPort& entry) override
    {
        if (HRESULT hr = CheckPort(entry.Port, entry.Protocol); FAILED(hr))
            return hr;
        // Lengths are in bytes: 127 pass and 128 are refused. An embedded zero is refused because
        // the comment is a C string and would end there.
        if (entry.Name.size() > kMaxComment || entry.Name.find('\0') != std::string::npos)
            return E_INVALIDARG;
        TableState state;
        // E_NOT_FOUND leaves state at its defaults, with no chain, rule or entry, so the commands
        // below create them all.
        HRESULT hr = ReadState(entry.Port, entry.Protocol, state);
        if (FAILED(hr) && hr != E_NOT_FOUND)
            return hr;

        // Built in order of dependence: the table first, the map and the chain before the rule
        // that uses both, the element last. Run sends the list as one transaction, so either all
        // of it takes effect or none.
        json commands = json::array();
        // "add" of an existing table or map changes nothing; the chain is only created when
        // missing, since adding it again would reset a policy an administrator chose.
        commands.push_back({{"add", {{"table", {{"family", "inet"}, {"name", m_table}}}}}});
        commands.push_back({{"add", {{"map", Object({{"name", kNftOpenPortsMap},
                                                     {"type", {"inet_service", "inet_proto"}},
                                                     {"map", "verdict"}})}}}});
        if (!state.chain)
            commands.push_back({{"add", {{"chain", Object({{"name", kNftInputChain},
                                                           {"type", "filter"},
                                                           {"hook", "input"},
                                                           {"prio", 0},
                                                           {"policy", "accept"}})}}}});
        // Unlike a table or map, a rule added again is appended as a second copy, hence the check.
        if (!state.rule) {
            // The key's parts must come in the order of the map's type, port and then protocol.
            // "th" reads the destination port from the transport header, so one rule serves TCP
            // and UDP. json::array is spelled out because a bare brace list may be read as an
            // object or a plain copy.
            const json key = {{"concat", json::array({{{"payload", {{"protocol", "th"}, {"field", "dport"}}}},
                                                      {{"meta", {{"key", "l4proto"}}}}})}};
            // "@" refers to the named map, so later changes to its elements take effect without
            // touching the rule. A packet with no matching element goes on to the chain's policy.
            const json vmap = {{"vmap", {{"key", key}, {"data", std::string("@") + kNftOpenPortsMap}}}};
            commands.push_back({{"add", {{"rule", Object({{"chain", kNftInputChain},
                                                          {"comment", kRuleComment},
                                                          {"expr", json::array({vmap})}})}}}});
        }
        const json key = {{"concat", {entry.Port, ProtocolName(entry.Protocol)}}};
        // An element cannot be given another verdict by adding it again, so the old one is deleted
        // first. To turn 50000/tcp from continue to accept, the delete and the add travel in the
        // same transaction, and no packet sees the map without the port.
        if (state.entry)
            commands.push_back({{"delete", {{"element", Object({{"name", kNftOpenPortsMap},
                                                                {"elem", json::array({key})}})}}}});
        json element = {{"elem", {{"val", key}}}};
        // An empty name sends no comment, and ParseElement reads a missing comment back as an
        // empty name.
        if (!entry.Name.empty())
            element["elem"]["comment"] = entry.Name;
        // Continue keeps the entry and its name in the map but decides nothing: the packet passes
        // on to the chain's policy.
        const json verdict = {{entry.Enabled ? "accept" : "continue", nullptr}};
        commands.push_back({{"add", {{"element", Object({{"name", kNftOpenPortsMap},
                                                         {"elem", json::array({json::array({element, verdict})})}})}}}});
        return m_nft.Run({{"nftables", commands}});
    }

private:
    // An object of our table: family and table filled in.
    json Object(json fields) const
    {
        // fields is taken by value, so these additions touch only the copy that is returned.
        fields["family"] = "inet";
        fields["table"] = m_table;
        return fields;
    }

    // E_NOT_FOUND when the table does not exist.
    HRESULT ReadState(int32_t port, IpProtocol protocol, TableState& state)
    {
        std::string output;
        const json list = {{"nftables", {{{"list", {{"table", {{"family", "inet"}, {"name", m_table}}}}}}}}};
        if (HRESULT hr = m_nft.Run(list, &output); FAILED(hr))
            return hr;
        // With exceptions turned off, malformed text gives a discarded value, which the next check
        // turns into E_FAIL.
        const json document = json::parse(output, nullptr, false);
        if (document.is_discarded() || !document.contains("nftables") || !document["nftables"].is_array())
            return E_FAIL;
        state.table = true;
        // The listing is a flat array mixing chains, rules, maps and other objects; those not
        // matched below are skipped.
        for (const json& object : document["nftables"]) {
            if (object.contains("chain")) {
                // The "or" keeps an earlier match when further chains follow in the listing.
                state.chain = state.chain || object["chain"].value("name", "") == kNftInputChain;
            } else if (object.contains("rule")) {
                const json& rule = object["rule"];
                state.rule = state.rule
                    || (rule.value("chain", "") == kNftInputChain && rule.value("comment", "") == kRuleComment);
            } else if (object.contains("map") && object["map"].value("name", "") == kNftOpenPortsMap) {
                const json& map = object["map"];
                // A map without elements is listed without this member.
                if (!map.contains("elem"))
                    continue;
                for (const json& element : map["elem"]) {
                    // An element that cannot be read as a port and protocol is passed over and
                    // does not fail the whole read.
                    std::optional<OpenPort> entry = ParseElement(element);
                    if (entry && entry->Port == port && entry->Protocol == protocol)
                        state.entry = std::move(entry);
                }
            }
        }
        return S_OK;
    }

    std::string m_table;
    NftContext m_nft;
};

class NftProfile final : public Profile {
public:
    explicit NftProfile(std::string table) : m_table(std::move(table)) {}
    HRESULT GloballyOpenPorts(std::shared_ptr<OpenPorts>& ports) override
    {
        // Each call makes a new collection with its own context. Valid is checked before it is
        // handed out, because Run needs a context.
        auto open = std::make_shared<NftOpenPorts>(m_table);
        if (!open->Valid())
            return E_OUTOFMEMORY;
        ports = std::move(open);
        return S_OK;
    }

private:
    std::string m_table;
};

// Carries only the table name. Neither it nor the profile touches the kernel: the table comes into
// being with the first Add, so missing rights show up in Item or Add and not when the manager is
// created.
class NftManager final : public Manager {
public:
    explicit NftManager(std::string table) : m_table(std::move(table)) {}
    HRESULT CurrentProfile(std::shared_ptr<Profile>& profile) override
    {
        profile = std::make_shared<NftProfile>(m_table);
        return S_OK;
    }

private:
    std::string m_table;
};

// Accepts 1 to 64 letters, digits and underscores with no digit in front: "zorvan_firewall"
// passes, "9table" and "my-table" do not.
bool IsTableName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

} // namespace

std::optional<OpenPort> ReadNftOpenPortElement(const std::string& elementJson)
{
    // Parsed without exceptions, so broken JSON gives nullopt just as an unfamiliar element does.
    const json element = json::parse(elementJson, nullptr, false);
    if (element.is_discarded())
        return std::nullopt;
    return ParseElement(element);
}

HRESULT CreateNftablesManager(std::shared_ptr<Manager>& manager, const std::string& table)
{
    // A refused name leaves manager untouched.
    if (!IsTableName(table))
        return E_INVALIDARG;
    manager = std::make_shared<NftManager>(table);
    return S_OK;
}

} // namespace platform::firewall
