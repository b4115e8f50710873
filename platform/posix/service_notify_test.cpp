// The state lines to a service manager through NOTIFY_SOCKET, received by a datagram socket
// standing in for the manager.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/service_control.h"
#include "platform/testing/scratch_folder.h"

namespace {

// A bound datagram socket; receives without waiting, so a line that was not sent is absent.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::optional<std::string> Take() {
    char buffer[512];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(got));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class NotifyTest : public testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
  platform::testing::ScratchFolder folder;
};

TEST_F(NotifyTest, EachLineArrivesAsOneDatagramAtTheNamedSocket) {
  const std::string path = folder.File("notify");
  Listener manager(path);
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  for (const std::string line :
       {"READY=1", "STATUS=Start failed: settings (code 1), see the log", "STOPPING=1"}) {
    errno = EINTR;
    platform::NotifyServiceManager(line);
    EXPECT_EQ(errno, EINTR);  // the caller's last error is left as it was
    EXPECT_EQ(manager.Take(), line);
  }
  EXPECT_EQ(manager.Take(), std::nullopt);
}

TEST_F(NotifyTest, AbstractSocketNamedWithAnAt) {
  const std::string name = "@orl-notify-test-" + std::to_string(::getpid());
  Listener manager(name);
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  platform::NotifyServiceManager("READY=1");
  EXPECT_EQ(manager.Take(), "READY=1");
}

// No manager, a name outside the protocol, a socket nobody listens at: nothing is sent, the
// caller goes on and its last error stays.
TEST_F(NotifyTest, WithoutAListeningManagerNothingHappens) {
  const std::string path = folder.File("notify");
  Listener manager(path);
  ASSERT_TRUE(manager.bound());
  const std::string too_long = "/" + std::string(200, 'x');
  const std::string relative = path.substr(1);
  for (const char* value : {static_cast<const char*>(nullptr), "", "@", relative.c_str(),
                            too_long.c_str(), "/nonexistent/orl-notify"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    if (value)
      ::setenv("NOTIFY_SOCKET", value, 1);
    else
      ::unsetenv("NOTIFY_SOCKET");
    errno = EINTR;
    platform::NotifyServiceManager("READY=1");
    EXPECT_EQ(errno, EINTR);
  }
  EXPECT_EQ(manager.Take(), std::nullopt);  // none of them reached the real socket
}

}  // namespace
