// The server programs end to end: start-up messages and statuses, the
// greeting and a replayed command over a real connection.
#include <fstream>
#include <gtest/gtest.h>

#include "config.h"
#include "display_fixture.h"
#include "server_fixture.h"

namespace oc::test {
namespace {

const std::string server = OCULEN_SERVER;
const std::string page = "http://page.example:8000";

TEST(ServerTest, WithoutASnapshotItWritesThePageAndExitsOne) {
  ServerRun run;
  // With no argument the name falls back to 'dump', which the new folder does not contain.
  run.start({server});
  EXPECT_EQ(run.wait_exit(), 1);
  std::string err = run.err();
  std::string message = server + ": could not restore from 'dump'\n";
  // Stops the test on short output, where the subtraction below would wrap and substr would throw.
  ASSERT_GE(err.size(), message.size());
  EXPECT_EQ(err.substr(err.size() - message.size()), message);
  std::string html = slurp(run.path("display.html"));
  EXPECT_EQ(html.rfind("<head><meta http-equiv=\"refresh\" content=\"0;URL=http://", 0), 0u) << html;
  EXPECT_NE(html.find("/three.js/editor/index.html?ws://"), std::string::npos) << html;
  // The closing quote and bracket, the seven characters of the end tag and the newline make ten.
  EXPECT_EQ(html.substr(html.size() - 10), "\"></head>\n");
}

TEST(ServerTest, AMalformedSnapshotExitsOne) {
  ServerRun run;
  { std::ofstream(run.path("bad"), std::ios::binary) << std::string(60, '\0'); }
  // The stream above was a temporary, so the file is complete and closed by now. Its zero bytes
  // are why the message reports version 0.
  run.start({server, "bad"});
  EXPECT_EQ(run.wait_exit(), 1);
  EXPECT_NE(run.err().find("restore(): error: file version mismatch: 0 (file) != 170901 (code)\n"),
            std::string::npos)
      << run.err();
}

TEST(ServerTest, ServesClientsOfASnapshot) {
  ServerRun run;
  // The writer must finish before the server starts; both run in the same folder, so "snap" names
  // one file.
  ASSERT_EQ(ServerRun::wait_exit(run.spawn({MAKE_SNAPSHOT, "snap"})), 0);
  run.start({server, "snap"}, {"OCULEN_CLIENT_PAGE=" + page});
  // Also the start-up barrier: it returns once the URL line is complete, so the standard error
  // read below holds everything up to it.
  int port = run.wait_for_port();
  ASSERT_GE(port, 7100) << run.err();
  ASSERT_LE(port, 7200);

  // Statistics, an empty line, then the URL on a line of its own.
  std::string err = run.err();
  EXPECT_EQ(err.rfind("# t = 0.5, fields = { f u.x u.y", 0), 0u) << err;
  size_t url = err.find(page + "/three.js/editor/index.html?ws://");
  ASSERT_NE(url, std::string::npos) << err;
  EXPECT_EQ(err.substr(url - 2, 2), "\n\n");
  // Six characters: the colon, four digits and the newline. Nothing may follow the URL.
  EXPECT_EQ(err.substr(err.size() - 6), ":" + std::to_string(port) + "\n");
  std::string html = slurp(run.path("display.html"));
  // The length leaves out the final newline: from url to the end is err.size() - url characters,
  // less one.
  EXPECT_EQ(html, "<head><meta http-equiv=\"refresh\" content=\"0;URL=" +
                      err.substr(url, err.size() - 1 - url) + "\"></head>\n");

  TestClient a(port), bad(port);
  ASSERT_TRUE(a.handshake());
  std::vector<std::string> greeting;
  for (int i = 0; i < 3; i++) greeting.push_back(a.read_frame().payload);
  EXPECT_EQ(greeting[0].rfind("{\n", 0), 0u);
  EXPECT_EQ(greeting[0].back(), '}');
  std::vector<std::string> rows = {"draw_vof", "squares", "cells", "box"};
  if (dimension == 3) rows.push_back("isosurface");
  else rows.insert(rows.end(), {"isoline", "labels", "vectors"});
  // Moves forward only, so the rows must appear in the listed order. A missing row leaves it in
  // place, and the later ones are still checked.
  size_t at = 0;
  for (const std::string& row : rows) {
    size_t next = greeting[0].find("\n  \"" + row + "\" : {", at);
    EXPECT_NE(next, std::string::npos) << row << " in " << greeting[0];
    at = next == std::string::npos ? at : next;
  }
  EXPECT_EQ(greeting[1], "#{}");
  EXPECT_EQ(greeting[2], "@box();");

  // A client that breaks the protocol is closed; the others are served.
  ASSERT_TRUE(bad.handshake());
  // 0xC1 is a final text frame (0x81) with the reserved bit 0x40 set, which WebSocket forbids
  // unless an extension was negotiated.
  ASSERT_TRUE(bad.send_raw(client_frame(0xC1, "+box();")));
  EXPECT_TRUE(a.send_raw(text_frame("+box();")));
  TestClient::Frame f = a.read_frame();
  ASSERT_TRUE(f.ok);
  // 0x82 is a final binary frame; results hold raw numbers, so they do not travel as text.
  EXPECT_EQ(f.b0, 0x82);
  Result r = decode(f.payload);
  EXPECT_EQ(r.command, "box();");
  // The six characters of the command are filled up to a multiple of four: 6 + 2 = 8.
  EXPECT_EQ(r.padding, std::string(2, '\0'));
  EXPECT_EQ(r.e, 0u);
  EXPECT_EQ(r.type, 0);  // lines
  // The fourth size is that of the index array, so the box really produced geometry.
  EXPECT_GT(r.sizes[3], 0u);

  // One result holds one kind of primitive: a script that draws lines and
  // then triangles fails with the capture's message.
  {
    // The enclosing block closes the stream, so the whole script is on disk before the server is
    // told to load it.
    std::ofstream script(run.path("mixed"));
    script << "box();\nsquares(\"f\");\n";
  }
  EXPECT_TRUE(a.send_raw(text_frame("+load(\"mixed\");")));
  TestClient::Frame mixed = a.read_frame();
  ASSERT_TRUE(mixed.ok);
  Result m = decode(mixed.payload);
  EXPECT_EQ(m.command, "load(\"mixed\");");
  EXPECT_EQ(m.error, "glEnd(): a capture cannot mix lines and triangles");
  // The failure ends the command only; the server keeps running.
  EXPECT_TRUE(run.alive());
}

}  // namespace
}  // namespace oc::test
