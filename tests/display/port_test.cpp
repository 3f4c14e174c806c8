// display_init on the servers' ports: the first free one, "display.html"
// with the URL escaped, the page's failure, and no free port at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "display/display.h"
#include "fake_viewer.h"
#include "server_fixture.h"
#include "ws/ws.h"

namespace oc::test {
namespace {

class PortTest : public ::testing::Test {
 protected:
  // Each test works in a fresh current folder, because the page is written and looked up as plain
  // "display.html".
  void SetUp() override {
    char name[] = "/tmp/oc-port-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Runs while the scratch folder is still current, since the page is reached by a relative
    // name.
    free_solver_funcs_run();
    // The process steps out before the folder is deleted, so that it is not left in a removed
    // directory.
    if (chdir("/") != 0) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

// A listening socket on the port, or -1 when another holds it.
int hold(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets bind succeed while old connections on the port linger in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(s, 1) < 0) {
    close(s);
    return -1;
  }
  return s;
}

TEST_F(PortTest, FirstFreePortAndAPageThatForwardsToTheEscapedURL) {
  setenv("OCULEN_CLIENT_PAGE", "http://page.example/a?b=\"1\"&c=<2>", 1);
  // Port 7100 is occupied whether this call takes it or another process already had it, so the
  // search must end above it.
  int taken = hold(7100);
  display_init();
  EXPECT_GT(Display.port, 7100);
  EXPECT_LE(Display.port, 7200);
  std::string url = display_url_text();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(url.rfind("http://page.example/a?b=\"1\"&c=<2>/three.js/editor/index.html?ws://", 0), 0u);
  // A colon and four digits, such as ":7101", make the five characters.
  EXPECT_EQ(url.substr(url.size() - 5), ":" + std::to_string(Display.port));
  EXPECT_EQ(slurp("display.html"),
            "<head><meta http-equiv=\"refresh\" content=\"0;URL=" + html_escape(url) + "\"></head>\n");
  EXPECT_EQ(html_escape("a\"b&c<d>e'f"), "a&quot;b&amp;c&lt;d&gt;e&#39;f");
  // Teardown removes the page and frees the port.
  free_solver_funcs_run();
  EXPECT_FALSE(std::filesystem::exists("display.html"));
  EXPECT_EQ(Display.sock, -1);
  if (taken >= 0) close(taken);
}

TEST_F(PortTest, APageThatCannotBeWrittenIsReportedAndStartUpGoesOn) {
  // A directory under the page's name makes opening it for writing fail even for root, which file
  // permissions would not.
  std::filesystem::create_directory("display.html");
  testing::internal::CaptureStderr();
  display_init();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("display.html: Is a directory\n"), std::string::npos) << err;
  EXPECT_GE(Display.sock, 0);
}

TEST_F(PortTest, NoFreePortExitsOne) {
  // The block runs in a child process, so neither its exit nor the 101 held ports reach the test
  // runner. A port that hold could not take gives -1, but counts as occupied by someone else.
  EXPECT_EXIT(
      {
        std::vector<int> held;
        for (int port = 7100; port <= 7200; port++) held.push_back(hold(port));
        display_init();
      },
      testing::ExitedWithCode(1), "display\\(\\): could not open port '7100:7200': Address already in use");
}

}  // namespace
}  // namespace oc::test
