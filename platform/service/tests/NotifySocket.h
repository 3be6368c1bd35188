#pragma once
// Tests play systemd: a datagram socket in a temporary folder in the role of the
// notification socket, optionally named in $NOTIFY_SOCKET while it lives.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/TestSupport.h"

namespace platform::service::test {

class NotifySocket {
public:
    // `setEnvironment`: this process's $NOTIFY_SOCKET names the socket until the end.
    explicit NotifySocket(bool setEnvironment = true)
        : m_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), m_path((m_folder / "notify").string()),
          m_setEnvironment(setEnvironment)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        m_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        if (m_setEnvironment)
            setenv("NOTIFY_SOCKET", m_path.c_str(), 1);
    }
    ~NotifySocket()
    {
        if (m_setEnvironment)
            unsetenv("NOTIFY_SOCKET");
        close(m_fd);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& Path() const { return m_path; }

    // The next message, or "(nothing)" when none comes within `ms`.
    std::string Receive(int ms = 20000)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return "(nothing)";
        char buffer[4096];
        const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "(nothing)";
    }

private:
    zorvan::test::TempDir m_folder;
    int m_fd;
    std::string m_path;
    bool m_setEnvironment;
};

} // namespace platform::service::test
