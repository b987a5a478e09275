/*
 * Holds the text exchanged between a web page and its native window to exact strings. Messages
 * from the page are split into a kind and an argument; in the other direction, folders and drags
 * become scripts that call functions on the page. Inputs are mostly literal values with their
 * expected output and share no state. Two tests depend on order: the drag test, where one flag
 * carries over from event to event, and the log test, which appends to a real file in a scratch
 * folder.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include "base/util.h"
#include "support/scratch_dir.h"

namespace pellix {
namespace {

using K = ParsedCommand::Kind;

// A command ending in a colon keeps everything after that first colon, so "log:a:b" yields "a:b"
// and "lang:" yields an empty argument. The other commands must equal the whole message: one
// trailing space or a "-now" suffix makes them Ignored, with no argument.
TEST(ShellCommands, MatchedInOrderExactlyAndCaseSensitively) {
  struct Row {
    std::string message;
    K kind;
    std::string argument;
  };
  const Row rows[] = {
      {"lang:it", K::Lang, "it"},
      {"lang:", K::Lang, ""},
      {"gallery-window:http://127.0.0.1:9/g", K::GalleryWindow, "http://127.0.0.1:9/g"},
      {"gallery-window-close", K::GalleryWindowClose, ""},
      {"open-download", K::OpenDownload, ""},
      {"log:a:b", K::Log, "a:b"},
      {"drag-enter", K::DragEnter, ""},
      {"drag-leave", K::DragLeave, ""},
      {"pick-folder", K::PickFolder, ""},
      {"pick-export-folder", K::PickExportFolder, ""},
      {"fullscreen-on", K::FullscreenOn, ""},
      {"fullscreen-off", K::FullscreenOff, ""},
      {"over:3,4", K::Over, "3,4"},
      {"drop:{\"paths\":[]}", K::Drop, "{\"paths\":[]}"},
      {"LANG:it", K::Ignored, ""},
      {"Pick-folder", K::Ignored, ""},
      {"pick-folder ", K::Ignored, ""},
      {"open-download-now", K::Ignored, ""},
      {"", K::Ignored, ""},
  };
  for (const Row& r : rows) {
    const ParsedCommand c = parse_shell_command(r.message);
    EXPECT_EQ(c.kind, r.kind) << r.message;
    EXPECT_EQ(c.argument, r.argument) << r.message;
  }
}

TEST(GalleryWindowAddress, OnlyASecondScreenShare) {
  // Exactly 32 lower-case hex digits are accepted. The row with hex.substr(1) has 31 and fails, as
  // does the one with capitals A to F.
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Row {
    std::string address;
    bool ok;
  };
  const Row rows[] = {
      {"http://127.0.0.1:41234/g/" + hex + "/", true},
      {"http://127.0.0.1:1/g/" + hex + "/", true},
      {"http://127.0.0.1:65535/g/" + hex + "/", true},
      {"http://127.0.0.1:65536/g/" + hex + "/", false},
      {"http://127.0.0.1:0/g/" + hex + "/", false},
      {"http://127.0.0.1:080/g/" + hex + "/", false},
      {"http://127.0.0.1:/g/" + hex + "/", false},
      {"http://127.0.0.1:4123456/g/" + hex + "/", false},
      {"http://127.0.0.1:41234/g/" + hex, false},
      {"http://127.0.0.1:41234/g/" + hex + "/x", false},
      {"http://127.0.0.1:41234/g/" + hex.substr(1) + "/", false},
      {"http://127.0.0.1:41234/g/0123456789ABCDEF0123456789abcdef/", false},
      {"http://127.0.0.1:41234/x/" + hex + "/", false},
      {"http://127.0.0.1:41234/", false},
      {"http://127.0.0.1.evil.example:41234/g/" + hex + "/", false},
      {"http://127.0.0.1@evil.example/g/" + hex + "/", false},
      {"http://192.168.1.5:41234/g/" + hex + "/", false},
      {"https://127.0.0.1:41234/g/" + hex + "/", false},
      {"data:text/html,<b>x</b>", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_gallery_window_address(r.address), r.ok) << r.address;
}

TEST(ShellTexts, ByLanguageWithEnglishForTheRest) {
  EXPECT_EQ(shell_texts("it").photos_folder_title, "Cartella delle foto");
  EXPECT_EQ(shell_texts("it").download_path, "/scarica");
  EXPECT_EQ(shell_texts("es").export_folder_title, "Carpeta de exportación");
  EXPECT_EQ(shell_texts("nl").gallery_word, "Galerij");
  EXPECT_EQ(shell_texts("fr").download_path, "/fr/telecharger");
  EXPECT_EQ(shell_texts("de").photos_folder_title, "Fotoordner");
  // Codes are compared as they stand: "IT" and "it-IT" are not folded to "it" but get the English
  // texts, like an unlisted or empty code.
  for (std::string_view code : {"pt", "", "IT", "en", "it-IT"}) {
    EXPECT_EQ(shell_texts(code).photos_folder_title, "Photos folder") << code;
    EXPECT_EQ(shell_texts(code).download_path, "/en/download") << code;
  }
}

TEST(ShellScripts, CallbacksAreGuardedAndCarryTheirArgument) {
  // The result includes its own quotes and escapes, so the scripts below can paste it in directly
  // as a JavaScript literal.
  const std::string folder = path_json("/home/u/a \"b\" \\c");
  EXPECT_EQ(folder, R"("/home/u/a \"b\" \\c")");
  // The name before && makes the call a no-op when the property exists nowhere on window, instead
  // of throwing on a page that has not defined its callback yet.
  EXPECT_EQ(set_folder_script(folder), "window.pellixSetFolder && window.pellixSetFolder(" + folder + ")");
  EXPECT_EQ(set_export_folder_script(folder),
            "window.pellixSetExportFolder && window.pellixSetExportFolder(" + folder + ")");
  EXPECT_EQ(dragging_script(true), "window.pellixDragging && window.pellixDragging(true)");
  EXPECT_EQ(dragging_script(false), "window.pellixDragging && window.pellixDragging(false)");
  // The coordinates are inserted as they come, so the text after "over:" already has to be a valid
  // argument list.
  EXPECT_EQ(drag_over_script("12,-3"), "window.pellixDragOver && window.pellixDragOver(12,-3)");
  // Wrapping the call in an arrow function lets the JSON appear once, although three of its fields
  // are passed as separate arguments.
  EXPECT_EQ(dropped_script(R"({"paths":["/a"],"x":1,"y":2})"),
            R"((d => window.pellixDropped && window.pellixDropped(d.paths, d.x, d.y))({"paths":["/a"],"x":1,"y":2}))");
}

TEST(FileDrag, StateMachine) {
  std::vector<std::string> sent;
  auto send = [&](ShellCommand c) { sent.push_back(std::move(c)); };
  // Passed by reference to each call: Entered with paths sets it, Dropped and Left clear it. Over
  // events carry no paths, so this flag alone tells a file drag from dragged text.
  bool dragging = false;
  using E = FileDragEvent::Kind;
  const std::vector<std::filesystem::path> two = {"/photos/a.jpg", "/photos/b b.nef"};

  // Text or a link: nothing is sent, nothing handled.
  EXPECT_FALSE(handle_file_drag({E::Entered, {}, 5, 5}, send, dragging, 1.0));
  EXPECT_FALSE(handle_file_drag({E::Over, {}, 5, 5}, send, dragging, 1.0));
  EXPECT_FALSE(handle_file_drag({E::Dropped, {}, 5, 5}, send, dragging, 1.0));
  EXPECT_FALSE(handle_file_drag({E::Left, {}, 0, 0}, send, dragging, 1.0));
  EXPECT_TRUE(sent.empty());

  // Files: enter, move, drop at 301 x 151 physical pixels on a 1.5 display.
  EXPECT_TRUE(handle_file_drag({E::Entered, two, 10, 10}, send, dragging, 1.5));
  EXPECT_TRUE(dragging);
  // Positions are divided by the display scale before they are sent: 15 / 1.5 = 10 and 30 / 1.5 =
  // 20.
  EXPECT_TRUE(handle_file_drag({E::Over, {}, 15, 30}, send, dragging, 1.5));
  // 301 / 1.5 is 200.67 and 151 / 1.5 is 100.67, which round to the 201 and 101 expected in the
  // drop message.
  EXPECT_TRUE(handle_file_drag({E::Dropped, two, 301, 151}, send, dragging, 1.5));
  EXPECT_FALSE(dragging);
  EXPECT_FALSE(handle_file_drag({E::Left, {}, 0, 0}, send, dragging, 1.5));  // already over
  // Stops the test here if the count is wrong, since the lines below index into the vector.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "drag-enter");
  EXPECT_EQ(sent[1], "over:10,20");
  EXPECT_EQ(sent[2], R"(drop:{"paths":["/photos/a.jpg","/photos/b b.nef"],"x":201,"y":101})");

  sent.clear();
  // A second drag through the same flag shows that the drop left it ready for reuse; this one ends
  // by leaving, so no drop message follows.
  EXPECT_TRUE(handle_file_drag({E::Entered, two, 1, 1}, send, dragging, 1.0));
  EXPECT_TRUE(handle_file_drag({E::Left, {}, 0, 0}, send, dragging, 1.0));
  EXPECT_EQ(sent, (std::vector<std::string>{"drag-enter", "drag-leave"}));
}

TEST(FileDrag, PositionConversion) {
  struct Row {
    double physical, scale;
    std::int32_t page;
  };
  // Halves round away from zero: 3 / 2 gives 2 and -3 / 2 gives -2. Values beyond 32 bits stop at
  // the nearest limit and NaN becomes 0, because converting either straight to an integer would be
  // undefined behaviour.
  const Row rows[] = {{301, 1.5, 201}, {151, 1.5, 101}, {3, 2, 2},          {-3, 2, -2}, {0.49, 1, 0},
                      {1e12, 1, 2147483647}, {-1e12, 1, -2147483648}, {std::nan(""), 1, 0}, {7, 1, 7}};
  for (const Row& r : rows) EXPECT_EQ(page_coordinate(r.physical, r.scale), r.page) << r.physical << "/" << r.scale;
}

TEST(FileDrag, DisplayPathsReplaceInvalidUtf8) {
  // The byte FF can never occur in UTF-8 and turns into U+FFFD, the bytes EF BF BD. The valid pair
  // C3 A8 passes through unchanged.
  const auto shown = display_paths({"/a/\xff.jpg", "/b/\xC3\xA8.jpg"});
  EXPECT_EQ(shown, (std::vector<std::string>{"/a/\xEF\xBF\xBD.jpg", "/b/\xC3\xA8.jpg"}));
  EXPECT_EQ(drop_message({"/a/\xff"}, 0, 0), "drop:{\"paths\":[\"/a/\xEF\xBF\xBD\"],\"x\":0,\"y\":0}");
}

// The result is the first entry that differs from the given one, so 1 yields 2 and 2 yields 1. A
// list with no other entry yields nullopt.
TEST(Displays, OtherDisplay) {
  EXPECT_EQ(other_display<int>({1}, 1), std::nullopt);
  EXPECT_EQ(other_display<int>({1, 2, 3}, 1), 2);
  EXPECT_EQ(other_display<int>({1, 2, 3}, 2), 1);
  EXPECT_EQ(other_display<int>({}, 2), std::nullopt);
}

TEST(UiLog, LineIsStampedAndCut) {
  const std::time_t when = 1700000000;
  std::tm tm{};
  // The expected stamp is built in local time, as the log line is, so the test does not depend on
  // the time zone of the machine.
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(ui_log_line(when, "boot x"), std::string(stamp) + " boot x\n");

  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "\xC3\xA8";  // two bytes each
  const std::string line = ui_log_line(when, long_text);
  // The stamp takes 19 bytes, then come a space, the cut text and a newline. The limit counts
  // bytes, not characters: of the 10000 bytes passed in, 4000 remain, which is 2000 whole letters.
  EXPECT_EQ(line.size(), 19 + 1 + 4000 + 1);

  test::ScratchDir dir;
  const auto log = dir / "ui.log";
  append_ui_log(log, "first\nsecond");
  append_ui_log(log, "third");
  const std::string text = *read_file(log);
  const auto first_break = text.find('\n');
  // Offset 20 skips the 19-byte stamp and its space. The break inside the first message is kept,
  // and the line after it starts without a stamp of its own.
  EXPECT_EQ(text.substr(20, first_break - 20), "first");
  EXPECT_EQ(text.substr(first_break + 1, 7), "second\n");
  EXPECT_EQ(text.substr(text.size() - 6), "third\n");
  append_ui_log(dir / "missing" / "ui.log", "ignored");  // no folder: no crash, nothing written
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(StartErrorPage, PercentEncoding) {
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode("aZ09"), "aZ09");
  EXPECT_EQ(percent_encode(" "), "%20");
  EXPECT_EQ(percent_encode("\xC3\xA8"), "%C3%A8");
  // Even the marks that URLs may carry unescaped are encoded here; ASCII letters and digits stay
  // as they are.
  EXPECT_EQ(percent_encode("-._~"), "%2D%2E%5F%7E");
  EXPECT_EQ(percent_encode("\n<"), "%0A%3C");
}

TEST(StartErrorPage, MessageStaysText) {
  const std::string page = start_error_page("io: bad </script><b>x</b> \"q\"");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find(R"(textContent="io: bad \u003c/script>\u003cb>x\u003c/b> \"q\"";)"), std::string::npos);
  EXPECT_NE(page.find("font:16px sans-serif;background:#12110e;color:#f3f0e8;padding:2rem"), std::string::npos);
  EXPECT_NE(page.find("Pellix kon niet starten"), std::string::npos);
  // A text that cannot be written as JSON shows "errore".
  EXPECT_NE(start_error_page("io: \xff").find("textContent=\"errore\";"), std::string::npos);
  // The address is the page itself, percent-encoded behind a data prefix, so showing it needs no
  // server.
  const std::string address = start_error_address("x");
  EXPECT_TRUE(address.starts_with("data:text/html;charset=utf-8,%3C%21DOCTYPE%20html%3E"));
}

}  // namespace
}  // namespace pellix
