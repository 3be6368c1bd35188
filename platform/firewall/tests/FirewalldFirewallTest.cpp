// The firewalld backend against a stand-in firewalld: a private dbus-daemon, and the
// D-Bus methods the backend calls served from a thread of this test with firewalld's
// answers (including its ALREADY_ENABLED refusal of a change that is already in place).
// The backend reaches that bus through DBUS_SYSTEM_BUS_ADDRESS, as it would the system bus.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "platform/firewall/Firewall.h"
#include "tests/support/TestSupport.h"

// Runs the firewalld backend over real D-Bus messages and checks both what it returns and what it
// changed. The fixture starts a dbus-daemon for each test and points the backend at it; tests that
// need a service put a fake on that bus, whose own thread answers from two in-memory sets, one of
// run-time ports and one of permanent ports. Test code touches those sets under the fake's lock
// and must release it before the next backend call, because the answering thread takes the same
// lock. The fake ends before the daemon does.
extern char** environ;

namespace platform::firewall {
namespace {

namespace fs = std::filesystem;

constexpr const char* kService = "org.fedoraproject.FirewallD1";
constexpr const char* kPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kConfigPath = "/org/fedoraproject/FirewallD1/config";
// The path that getZoneByName hands out. Port calls on it act on the permanent set, while port
// calls on kPath act on the run-time set.
constexpr const char* kConfigZonePath = "/org/fedoraproject/FirewallD1/config/zone/3";
constexpr const char* kFirewalldError = "org.fedoraproject.FirewallD1.Exception";

// A private message bus: dbus-daemon with the session policy on a socket in a temp folder.
class PrivateBus {
public:
    // A daemon that cannot be started, or never takes a connection, shows only in Running(), so
    // that has to be checked before the address is used.
    PrivateBus()
    {
        const fs::path socket = m_dir / "bus";
        m_address = "unix:path=" + socket.string();
        const std::string listen = "--address=" + m_address;
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(), nullptr};
        // Its complaints (it cannot raise the fd limit in a container) are no test's business.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // posix_spawnp returns an error number and leaves the pid unspecified on failure, so m_pid
        // goes back to 0, which the rest of the class reads as "no child".
        if (posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        // The socket file appears when it is bound, a moment before the daemon listens on it:
        // wait until a connection is taken.
        for (int i = 0; m_pid > 0 && i < 400 && !m_ready; ++i) {
            // Up to 400 tries with 50 ms between them give a slow daemon about 20 seconds.
            m_ready = Accepts(socket);
            if (!m_ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~PrivateBus()
    {
        // Without this check a pid of 0 would make kill signal the test's whole process group. The
        // waitpid reaps the child and holds the destructor until the daemon has ended; m_dir,
        // where its socket lies, is destroyed only after this body.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool Running() const { return m_pid > 0 && m_ready; }
    const std::string& Address() const { return m_address; }

private:
    static bool Accepts(const fs::path& socket)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The struct starts zeroed and its last byte is never written, so the path stays
        // NUL-terminated.
        std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
        const bool connected = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        if (fd >= 0)
            close(fd);
        return connected;
    }

    bool m_ready = false;
    zorvan::test::TempDir m_dir;
    std::string m_address;
    pid_t m_pid = 0;
};

// The part of firewalld the backend uses, with its state in memory.
class FakeFirewalld {
public:
    using Port = std::pair<std::string, std::string>; // port, protocol

    // Guards the data fields from here down to changes, which the answering thread and the test
    // body both use.
    std::mutex lock;
    std::string defaultZone = "home";
    std::set<std::tuple<std::string, std::string, std::string>> runtime; // zone, port, protocol
    std::set<Port> permanent;                                           // of the default zone
    bool denyChanges = false;
    // Counts change calls that got past denyChanges, including those then refused as
    // ALREADY_ENABLED or NOT_ENABLED, so a needless repeat shows up here.
    int changes = 0;

    explicit FakeFirewalld(const std::string& address)
    {
        // Being a bus client makes sd-bus introduce itself to the daemon and get a unique name,
        // which it needs before it can request a well-known one. An early return leaves m_ready
        // false and no thread running.
        if (sd_bus_new(&m_bus) < 0 || sd_bus_set_address(m_bus, address.c_str()) < 0
            || sd_bus_set_bus_client(m_bus, 1) < 0 || sd_bus_start(m_bus) < 0)
            return;
        // The objects are in place before the name is requested, so whoever finds the name also
        // finds its methods.
        for (const char* path : {kPath, kConfigPath, kConfigZonePath})
            sd_bus_add_object(m_bus, nullptr, path, &FakeFirewalld::Handle, this);
        m_ready = sd_bus_request_name(m_bus, kService, 0) >= 0;
        // From here until the join in the destructor only this thread uses m_bus, since one sd-bus
        // connection must not be used from two threads at once.
        m_thread = std::thread([this] {
            while (!m_stop) {
                if (sd_bus_process(m_bus, nullptr) > 0)
                    continue;
                // The timeout is in microseconds: 50 ms, which bounds how long an idle loop takes
                // to notice m_stop.
                sd_bus_wait(m_bus, 50 * 1000);
            }
        });
    }
    ~FakeFirewalld()
    {
        // The order matters: the loop has to be stopped and joined before the connection it uses
        // is flushed and freed.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        sd_bus_flush_close_unref(m_bus);
    }
    bool Ready() const { return m_ready; }

private:
    static int Handle(sd_bus_message* m, void* self, sd_bus_error*)
    {
        return static_cast<FakeFirewalld*>(self)->Answer(m);
    }

    // Picks the answer by object path and member name and holds the lock for the whole call, so a
    // test holding the lock never sees a half-made change.
    int Answer(sd_bus_message* m)
    {
        const std::string path = sd_bus_message_get_path(m);
        const std::string member = sd_bus_message_get_member(m);
        std::lock_guard guard(lock);
        if (path == kPath && member == "getDefaultZone")
            return sd_bus_reply_method_return(m, "s", defaultZone.c_str());
        if (path == kConfigPath && member == "getZoneByName") {
            const char* zone = nullptr;
            sd_bus_message_read(m, "s", &zone);
            if (defaultZone != zone)
                return sd_bus_reply_method_errorf(m, kFirewalldError, "INVALID_ZONE: %s", zone);
            return sd_bus_reply_method_return(m, "o", kConfigZonePath);
        }
        if (path == kPath && (member == "queryPort" || member == "addPort" || member == "removePort")) {
            const char *zone = nullptr, *port = nullptr, *protocol = nullptr;
            sd_bus_message_read(m, "sss", &zone, &port, &protocol);
            // The pointers read above point into the message, so the key takes copies that can
            // outlive it.
            const auto key = std::make_tuple(std::string(zone), std::string(port), std::string(protocol));
            if (member == "queryPort")
                return sd_bus_reply_method_return(m, "b", runtime.count(key) > 0);
            if (denyChanges)
                return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "not authorised");
            ++changes;
            // The insert and the erase below happen inside the conditions; the member test in
            // front keeps an addPort from erasing and a removePort from inserting.
            if (member == "addPort" && !runtime.insert(key).second)
                return sd_bus_reply_method_errorf(m, kFirewalldError, "ALREADY_ENABLED: %s:%s", port, protocol);
            if (member == "removePort" && runtime.erase(key) == 0)
                return sd_bus_reply_method_errorf(m, kFirewalldError, "NOT_ENABLED: %s:%s", port, protocol);
            return sd_bus_reply_method_return(m, "s", zone);
        }
        if (path == kConfigZonePath && (member == "queryPort" || member == "addPort")) {
            const char *port = nullptr, *protocol = nullptr;
            sd_bus_message_read(m, "ss", &port, &protocol);
            const Port key{port, protocol};
            if (member == "queryPort")
                return sd_bus_reply_method_return(m, "b", permanent.count(key) > 0);
            // This half refuses with firewalld's own exception and a code in the text, while the
            // run-time half uses the D-Bus access error.
            if (denyChanges)
                return sd_bus_reply_method_errorf(m, kFirewalldError, "NOT_AUTHORIZED");
            ++changes;
            if (!permanent.insert(key).second)
                return sd_bus_reply_method_errorf(m, kFirewalldError, "ALREADY_ENABLED: %s:%s", port, protocol);
            return sd_bus_reply_method_return(m, "");
        }
        return 0; // not ours: the bus answers UnknownMethod
    }

    sd_bus* m_bus = nullptr;
    bool m_ready = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class Firewalld : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(zorvan::test::HaveProgram("dbus-daemon"));
        ASSERT_TRUE(m_bus.Running());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1);
    }
    void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    // The default zone's open ports through the backend.
    std::shared_ptr<OpenPorts> Ports()
    {
        std::shared_ptr<Manager> manager;
        // ASSERT macros need a function returning void, so failures here are recorded with EXPECT
        // and a null result lets the caller stop the test.
        EXPECT_EQ(S_OK, CreateFirewalldManager(manager));
        if (!manager)
            return nullptr;
        std::shared_ptr<Profile> profile;
        EXPECT_EQ(S_OK, manager->CurrentProfile(profile));
        std::shared_ptr<OpenPorts> ports;
        if (profile) {
            EXPECT_EQ(S_OK, profile->GloballyOpenPorts(ports));
        }
        // The manager and profile handles end with this function, so the returned object has to
        // work without the test holding them.
        return ports;
    }

    PrivateBus m_bus;
};

TEST_F(Firewalld, NotUsedWhenItIsNotOnTheBus)
{
    std::shared_ptr<Manager> manager;
    // Here the bus runs but nobody owns firewalld's name; below, the address leads to no bus at
    // all. Both must give the same code.
    EXPECT_EQ(E_SERVICE_NOT_ACTIVE, CreateFirewalldManager(manager));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zorvan-test-bus", 1);
    EXPECT_EQ(E_SERVICE_NOT_ACTIVE, CreateFirewalldManager(manager));
    EXPECT_FALSE(manager);
}

TEST_F(Firewalld, OpensThePortInTheDefaultZoneNowAndAfterReload)
{
    FakeFirewalld firewalld(m_bus.Address());
    ASSERT_TRUE(firewalld.Ready());
    auto ports = Ports();
    ASSERT_TRUE(ports);

    OpenPort entry;
    EXPECT_EQ(E_NOT_FOUND, ports->Item(50000, IpProtocol::Tcp, entry));
    ASSERT_EQ(S_OK, ports->Add({50000, IpProtocol::Tcp, "Zorvan Media Sharing Service", true}));
    {
        // The scope ends the lock before the Item call below, which the fake could not answer
        // while it is held.
        std::lock_guard guard(firewalld.lock);
        EXPECT_EQ(1u, firewalld.runtime.count({"home", "50000", "tcp"}));
        EXPECT_EQ(1u, firewalld.permanent.count({"50000", "tcp"}));
    }
    ASSERT_EQ(S_OK, ports->Item(50000, IpProtocol::Tcp, entry));
    EXPECT_TRUE(entry.Enabled);
    EXPECT_EQ(50000, entry.Port);
    EXPECT_EQ(E_NOT_FOUND, ports->Item(50000, IpProtocol::Udp, entry));
}

TEST_F(Firewalld, PermanentOnlyIsDisabledAndAddEnablesItWithoutRepeats)
{
    FakeFirewalld firewalld(m_bus.Address());
    ASSERT_TRUE(firewalld.Ready());
    {
        std::lock_guard guard(firewalld.lock);
        firewalld.permanent.insert({"50000", "tcp"});
    }
    auto ports = Ports();
    ASSERT_TRUE(ports);
    OpenPort entry;
    ASSERT_EQ(S_OK, ports->Item(50000, IpProtocol::Tcp, entry));
    // A port that is only in the permanent set is found, but as disabled, because it is not open
    // right now.
    EXPECT_FALSE(entry.Enabled);

    // Only the run-time half is missing; a repeated permanent add would be refused.
    ASSERT_EQ(S_OK, ports->Add({50000, IpProtocol::Tcp, "Zorvan Media Sharing Service", true}));
    ASSERT_EQ(S_OK, ports->Item(50000, IpProtocol::Tcp, entry));
    EXPECT_TRUE(entry.Enabled);
    // Declared after the fake, this guard is released first, so the fake's destructor can still
    // join a thread that may want the lock.
    std::lock_guard guard(firewalld.lock);
    EXPECT_EQ(1, firewalld.changes);
}

TEST_F(Firewalld, RefusalsComeBackAsFailures)
{
    FakeFirewalld firewalld(m_bus.Address());
    ASSERT_TRUE(firewalld.Ready());
    auto ports = Ports();
    ASSERT_TRUE(ports);
    {
        std::lock_guard guard(firewalld.lock);
        firewalld.denyChanges = true;
    }
    EXPECT_EQ(E_ACCESSDENIED, ports->Add({50000, IpProtocol::Tcp, "x", true}));
    {
        std::lock_guard guard(firewalld.lock);
        firewalld.permanent.insert({"50000", "tcp"}); // only the run-time call is left to refuse
    }
    EXPECT_EQ(E_ACCESSDENIED, ports->Add({50000, IpProtocol::Tcp, "x", true}));
    // denyChanges is still on, so a call that reached the fake would come back as access denied;
    // this code has to come from the backend's own range check.
    EXPECT_EQ(E_INVALIDARG, ports->Add({65536, IpProtocol::Tcp, "x", true}));
    std::lock_guard guard(firewalld.lock);
    EXPECT_EQ(0, firewalld.changes);
}

TEST_F(Firewalld, GoneFirewalldIsReported)
{
    auto firewalld = std::make_unique<FakeFirewalld>(m_bus.Address());
    ASSERT_TRUE(firewalld->Ready());
    auto ports = Ports();
    ASSERT_TRUE(ports);
    // Closing the fake's connection gives up the name while the daemon keeps running, so an object
    // obtained earlier has to notice the loss on its next call.
    firewalld.reset();
    OpenPort entry;
    EXPECT_EQ(E_SERVICE_NOT_ACTIVE, ports->Item(50000, IpProtocol::Tcp, entry));
}

} // namespace
} // namespace platform::firewall
