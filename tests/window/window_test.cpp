// The program and the shell harness under a private Xvfb with openbox (the
// long-lived ones run as test::Child: interactive pipes and a process group),
// driven by xdotool and read through wmctrl, xprop, xwininfo, ImageMagick's
// import and Tesseract.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "base/util.h"
#include "library/library.h"
#include "shell/bridge.h"
#include "support/child.h"
#include "support/http_clients.h"
#include "support/image_fixtures.h"
#include "support/scratch_dir.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::ScratchDir;

// How long a window, a dialog or a page result may take to appear.
constexpr auto kWait = 20s;

// Asks `done` about every 100 ms and once more after the deadline, so a condition that turns true
// during the last sleep still counts. The limit is checked only between calls: a slow `done` can
// run past it. With a wait of zero, `done` is still asked once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// Gives each test its own X server and window manager. `SetUp` reads `two_displays_`, so a derived
// fixture has to set it in its constructor. A skip or a fatal failure in `SetUp` keeps the test
// body from running, but `TearDown` still runs and then resets pointers that may be null.
class XSession : public ::testing::Test {
 protected:
  // Xvfb by default; with two displays Xorg's dummy driver with two outputs
  // side by side (GTK 3 does not see Xvfb's monitors), which needs root.
  bool two_displays_ = false;
  // Holds the Xorg config and log; used only with two displays.
  ScratchDir xorg_dir_;

  void SetUp() override {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "wmctrl", "xprop", "xwininfo", "import"}) {
      if (!tool_present(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (two_displays_) {
      if (!tool_present("Xorg") || !tool_present("xrandr") ||
          !std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so") || geteuid() != 0) {
        GTEST_SKIP() << "two displays need Xorg's dummy driver, xrandr and root";
      }
      const auto conf = xorg_dir_ / "xorg.conf";
      ASSERT_TRUE(write_file_atomic(conf, kTwoDisplayConfig));
      // With `-displayfd 1` the server picks a free display number itself and writes it to
      // standard output, so tests can run beside each other and beside a real desktop. `-noreset`
      // keeps the server's state when its last client leaves, as short-lived tools do.
      xvfb_ = std::make_unique<Child>(std::vector<std::string>{
          "Xorg", "-displayfd", "1", "-config", conf.string(), "-noreset", "-nolisten", "tcp", "-logfile",
          (xorg_dir_ / "xorg.log").string()});
    } else {
      xvfb_ = std::make_unique<Child>(
          std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    }
    // The number arrives once the server takes connections, so this read is also the wait for its
    // start. A line "5" becomes the display ":5".
    const auto number = xvfb_->read_line(kWait);
    ASSERT_TRUE(number) << "the X server did not start";
    display_ = ":" + *number;
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox"}, env());
    // `wmctrl -m` names the running window manager. Windows opened before openbox has taken over
    // would be missing from the lists and states the tests read, so nothing starts earlier.
    ASSERT_TRUE(wait_until([&] { return run({"wmctrl", "-m"}).find("Openbox") != std::string::npos; }, kWait));
    if (two_displays_) {
      // An output accepts only modes on its own list, so the mode is added to DUMMY1 before it is
      // selected. DUMMY0 is 1280 wide, which puts the left edge of the second display at x = 1280.
      run({"xrandr", "--addmode", "DUMMY1", "1280x800"});
      run({"xrandr", "--output", "DUMMY1", "--mode", "1280x800", "--right-of", "DUMMY0"});
      ASSERT_NE(run({"xrandr", "--listmonitors"}).find("Monitors: 2"), std::string::npos);
    }
  }

  // The virtual screen of 2560 x 800 has room for two outputs of 1280 x 800 side by side. The mode
  // line's name is the one the `xrandr` calls in `SetUp` use. The server flags keep the host's own
  // input devices and graphics cards out of the test.
  static constexpr const char* kTwoDisplayConfig = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
EndSection
Section "Device"
  Identifier "d0"
  Driver "dummy"
  VideoRam 192000
EndSection
Section "Monitor"
  Identifier "m0"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1280x800" 83.50 1280 1352 1480 1680 800 803 809 831
EndSection
Section "Screen"
  Identifier "s0"
  Device "d0"
  Monitor "m0"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 800
    Modes "1280x800"
  EndSubSection
EndSection
)";
  void TearDown() override {
    // The window manager is a client of the X server, so it is ended first.
    wm_.reset();
    xvfb_.reset();
  }

  // Looks in three fixed folders and not in PATH: a tool installed elsewhere counts as missing,
  // and the test is skipped.
  static bool tool_present(const std::string& tool) {
    for (const char* dir : {"/usr/local/bin/", "/usr/bin/", "/bin/"}) {
      if (std::filesystem::exists(dir + tool)) return true;
    }
    return false;
  }

  // DISPLAY is overwritten, while `emplace` leaves a value the caller passed untouched. LC_ALL and
  // LANGUAGE would take precedence over LANG, so they are emptied to let C.UTF-8 decide, which
  // gives English texts unless a test asks for another language.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    more["DISPLAY"] = display_;
    more.emplace("WAYLAND_DISPLAY", "");
    more.emplace("LANG", "C.UTF-8");
    more.emplace("LANGUAGE", "");
    more.emplace("LC_ALL", "");
    return more;
  }

  // Runs a tool on this display and answers its standard output.
  std::string run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 30s) const {
    ProcessSpec spec;
    spec.args = argv;
    spec.env = {{"DISPLAY", display_}};
    spec.stdout_mode = ChildOutput::Capture;
    auto out = run_process(spec, limit);
    // The exit status is not looked at, and a run without a result gives an empty string. Polling
    // callers find no match in it and simply ask again.
    return out ? out->out : std::string();
  }

  // The id of the first window whose title matches exactly.
  std::optional<std::string> window_id(const std::string& title) const {
    std::istringstream lines(run({"wmctrl", "-l"}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      // A line holds the id, the desktop, the host and then the title. The title is read with
      // `getline` because it may contain spaces; one separating space is dropped. Comparing the
      // whole title keeps "Pellix" from matching "Pellix · Gallery".
      std::string id, desk, host;
      f >> id >> desk >> host;
      std::string rest;
      std::getline(f, rest);
      if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      if (rest == title) return id;
    }
    return std::nullopt;
  }

  std::optional<std::string> wait_window(const std::string& title) const {
    std::optional<std::string> id;
    // The condition stores each answer in `id`, so the id that ended the wait is the one returned.
    // If the time runs out, `id` holds the last answer, normally empty.
    wait_until([&] { return (id = window_id(title)).has_value(); }, kWait);
    return id;
  }

  std::pair<int, int> window_size(const std::string& id) const {
    const std::string info = run({"xwininfo", "-id", id});
    std::smatch w, h;
    std::regex_search(info, w, std::regex("Width: (\\d+)"));
    std::regex_search(info, h, std::regex("Height: (\\d+)"));
    // A size that cannot be read becomes 0, which keeps `stoi` from throwing on an empty match;
    // the caller's comparison then fails with a readable message.
    return {w.empty() ? 0 : std::stoi(w[1]), h.empty() ? 0 : std::stoi(h[1])};
  }

  std::string display_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> wm_;
};

TEST_F(XSession, ProgramOpensItsWindowOnTheLibraryAndExitsWithZero) {
  ScratchDir home;
  // An empty XDG_DATA_HOME counts as unset, so the data folder falls back to `.local/share` under
  // HOME, where the checks below look. `home` is declared before `app` and is therefore destroyed
  // after it.
  Child app({PELLIX_APP_PATH}, env({{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}}));
  const auto id = wait_window("Pellix");
  ASSERT_TRUE(id) << run({"wmctrl", "-l"});
  EXPECT_EQ(window_size(*id), std::make_pair(1120, 780));
  // The icon property starts with the width and height of its first image. The format prints just
  // these two values, not the thousands of pixels that follow.
  EXPECT_NE(run({"xprop", "-id", *id, "-f", "_NET_WM_ICON", "32i", " $0, $1\n", "_NET_WM_ICON"}).find(" 256, 256"), std::string::npos);
  EXPECT_NE(run({"xprop", "-id", *id, "WM_CLASS"}).find("\"pellix\""), std::string::npos);

  const auto data = home.path() / ".local" / "share" / "Pellix";
  EXPECT_TRUE(std::filesystem::exists(data / "library.sqlite"));
  std::string log;
  EXPECT_TRUE(wait_until([&] {
    // The text is kept outside the condition so that a failure prints the last state of the log.
    log = read_file(data / "ui.log").value_or("");
    return log.find(" boot Mozilla/") != std::string::npos;
  }, kWait)) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d boot ")));

  // `-c` asks the window to close, as its close button would, instead of killing the program. The
  // exit status below therefore comes from the program's own way out.
  run({"wmctrl", "-i", "-c", *id});
  EXPECT_EQ(app.wait(kWait), 0);
}

TEST_F(XSession, FailedStartShowsTheStartErrorPage) {
  if (!tool_present("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  ScratchDir base;
  // The data folder is a file: the library cannot be opened.
  ASSERT_TRUE(write_file_atomic(base / "Pellix", "not a folder"));
  Child app({PELLIX_APP_PATH}, env({{"XDG_DATA_HOME", base.path().string()}, {"HOME", base.path().string()}}));
  const auto id = wait_window("Pellix");
  ASSERT_TRUE(id);
  std::string text;
  const auto shot = base / "shot.png";
  // The program offers no way to run a script in its page, so the text is read from a screenshot.
  // A new one is taken on each turn, since the window appears before the page is painted.
  EXPECT_TRUE(wait_until([&] {
    run({"import", "-window", *id, shot.string()});
    text = run({"tesseract", shot.string(), "stdout"});
    return text.find("Pellix did not open") != std::string::npos;
  }, kWait)) << text;
  // The system's message for using a file as a folder; it shows that the cause of the failure
  // reaches the page.
  EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
  run({"wmctrl", "-i", "-c", *id});
  EXPECT_EQ(app.wait(kWait), 0);
}

// The harness: the shell's main window on an address; scripts in, results out.
class HarnessTest : public XSession {
 protected:
  std::unique_ptr<Child> harness;
  ScratchDir dir;

  // Starts the harness and returns once scripts can run. The display must have no other "Pellix"
  // window, or the wait for the title would find the old one. An ASSERT here ends only this
  // function, not the test that called it.
  void open(const std::string& address, std::map<std::string, std::string> more = {}) {
    harness = std::make_unique<Child>(std::vector<std::string>{PELLIX_HARNESS_PATH, address, (dir / "ui.log").string()},
                                      env(std::move(more)));
    // This line has to be read before the first `eval`, which reads its answers from the same
    // output.
    ASSERT_EQ(harness->read_line(kWait), "ready");
    ASSERT_TRUE(wait_window("Pellix"));
    // The page is loaded once the shim answers.
    ASSERT_TRUE(wait_until([&] { return eval("typeof window.ipc.postMessage") == "\"function\""; }, kWait));
  }

  // The JSON of the script's value ("! ..." for a failed script). Answers
  // are matched by id, so a late answer is never taken for another's.
  std::string eval(const std::string& script) {
    // The harness takes one script per line, so `script` must not contain a line break.
    const std::string id = std::to_string(++last_id_);
    harness->write_line(id + " " + script);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = harness->read_line(kWait);
      if (!line) break;
      // The space after the id keeps answer 12 from passing for answer 1. For id 3, the line "3 =
      // 42" gives "42" and "3 ! message" gives "! message".
      if (line->starts_with(id + " ")) {
        const std::string rest = line->substr(id.size() + 1);
        return rest.starts_with("= ") ? rest.substr(2) : rest;
      }
    }
    // Not valid JSON, so it cannot equal a value a test expects.
    return "(no answer)";
  }
  int last_id_ = 0;

  // Compares the JSON text exactly, spacing included. The script runs again on each try, so it
  // must not change the page.
  bool eval_becomes(const std::string& script, const std::string& json) {
    return wait_until([&] { return eval(script) == json; }, kWait);
  }

  void post(const std::string& message) {
    // The comma operator makes the script's value 1, whatever `postMessage` returns. The answer
    // shows that the page has sent the message, not that the shell has acted on it; tests
    // therefore poll for the effect.
    eval("window.ipc.postMessage(" + nlohmann_string(message) + "), 1");
  }

  static std::string nlohmann_string(const std::string& s) { return path_json(s); }

  std::string net_wm_state(const std::string& id) { return run({"xprop", "-id", id, "_NET_WM_STATE"}); }
};

constexpr const char* kBlank = "data:text/html,%3Cbody%3Epage%3C%2Fbody%3E";

// A second-screen share's address (nothing listens on port 9); `n` tells them apart.
std::string share_address(char n) { return "http://127.0.0.1:9/g/" + std::string(32, n) + "/"; }

class TwoDisplayTest : public HarnessTest {
 protected:
  // The constructor runs before `SetUp`, which chooses the server by this flag.
  TwoDisplayTest() { two_displays_ = true; }
};

TEST_F(TwoDisplayTest, GalleryWindowGoesFullScreenOnTheOtherDisplay) {
  open(kBlank);
  post("gallery-window:" + share_address('a'));
  const auto gallery = wait_window("Pellix · Gallery");
  ASSERT_TRUE(gallery) << run({"wmctrl", "-l"});
  EXPECT_TRUE(wait_until([&] { return net_wm_state(*gallery).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; },
                         kWait));
  std::string info;
  EXPECT_TRUE(wait_until([&] {
    info = run({"xwininfo", "-id", *gallery});
    // 1280 is the first column of the second display. The position is polled apart from the
    // full-screen state because the two need not change at the same moment.
    return info.find("Absolute upper-left X:  1280") != std::string::npos;
  }, kWait)) << info;
  EXPECT_EQ(window_size(*gallery), std::make_pair(1280, 800));
  // The main window stays where it is, on the first display.
  const std::string main_info = run({"xwininfo", "-id", *window_id("Pellix")});
  std::smatch x;
  ASSERT_TRUE(std::regex_search(main_info, x, std::regex("Absolute upper-left X: +(\\d+)")));
  EXPECT_LT(std::stoi(x[1]), 1280);
}

TEST_F(HarnessTest, PickedFolderReachesThePageEscaped) {
  open(kBlank);
  // Quotes and a backslash are legal in a folder name, but would break a script that inserted the
  // path unescaped.
  const auto folder = dir / "race \"day\" \\ 1";
  std::filesystem::create_directories(folder);
  eval("window.got = []; window.pellixSetFolder = p => window.got.push(p); 1");
  // Sent before the dialog is opened, since the Italian title is what the test waits for.
  post("lang:it");
  post("pick-folder");
  const auto dialog = wait_window("Cartella delle foto");
  ASSERT_TRUE(dialog) << run({"wmctrl", "-l"});
  // Messages wait while the dialog runs.
  post("log:while the dialog is open");
  run({"xdotool", "windowactivate", "--sync", *dialog});
  // Leave the start view (recent files), then type the folder.
  run({"xdotool", "key", "alt+Home"});
  std::this_thread::sleep_for(500ms);
  // In GTK's file dialog a typed "/" opens the field for a path, and the absolute path starts with
  // one. The pauses around it are there because the dialog gives no outside sign that it is ready
  // for keys.
  run({"xdotool", "type", "--delay", "20", folder.string() + "/"});
  std::this_thread::sleep_for(500ms);
  run({"xdotool", "key", "Return"});
  // The array must hold exactly one entry, so a second call of the callback would fail here too.
  EXPECT_TRUE(eval_becomes("window.got", "[" + path_json(folder) + "]")) << eval("window.got");
  EXPECT_TRUE(wait_until([&] { return read_file(dir / "ui.log").value_or("").find("while the dialog") != std::string::npos; },
                         kWait));
}

TEST_F(HarnessTest, CancelledDialogCallsNothing) {
  open(kBlank);
  eval("window.got = []; window.pellixSetExportFolder = p => window.got.push(p); 1");
  post("pick-export-folder");
  const auto dialog = wait_window("Export folder");
  ASSERT_TRUE(dialog) << run({"wmctrl", "-l"});
  run({"xdotool", "windowactivate", "--sync", *dialog});
  run({"xdotool", "key", "Escape"});
  EXPECT_TRUE(wait_until([&] { return !window_id("Export folder"); }, kWait));
  // Serves as a marker: once this later message is in the log, the shell has moved past the
  // dialog, and an empty `got` means that no callback came.
  post("log:after");
  EXPECT_TRUE(wait_until([&] { return read_file(dir / "ui.log").value_or("").find(" after\n") != std::string::npos; },
                         kWait));
  EXPECT_EQ(eval("window.got"), "[]");
}

TEST_F(HarnessTest, FullScreenOnAndOff) {
  open(kBlank);
  const auto id = *window_id("Pellix");
  post("fullscreen-off");  // not full screen: nothing changes
  post("fullscreen-on");
  // Asking twice must be harmless: one "off" below has to be enough to leave full screen.
  post("fullscreen-on");
  EXPECT_TRUE(wait_until([&] { return net_wm_state(id).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }, kWait));
  // The full size of the Xvfb screen started in `SetUp`.
  EXPECT_EQ(window_size(id), std::make_pair(1600, 1000));
  post("fullscreen-off");
  EXPECT_TRUE(wait_until([&] { return net_wm_state(id).find("_NET_WM_STATE_FULLSCREEN") == std::string::npos; }, kWait));
}

TEST_F(HarnessTest, GalleryWindowOnOneDisplay) {
  open(kBlank);
  eval("window.galleryClosed = 0; window.pellixGalleryClosed = () => window.galleryClosed++; 1");
  post("lang:nl");
  // Only a share's address opens the window.
  for (const std::string address : {"data:text/html,one", "http://example.com/", "http://127.0.0.1:9/"}) {
    post("gallery-window:" + address);
  }
  post("log:addresses refused");
  EXPECT_TRUE(wait_until([&] { return read_file(dir / "ui.log").value_or("").find("addresses refused") != std::string::npos; },
                         kWait));
  std::this_thread::sleep_for(1s);  // a window would be mapped by now
  EXPECT_FALSE(window_id("Pellix · Galerij"));
  post("gallery-window:" + share_address('1'));
  const auto gallery = wait_window("Pellix · Galerij");
  ASSERT_TRUE(gallery) << run({"wmctrl", "-l"});
  EXPECT_EQ(window_size(*gallery), std::make_pair(1100, 760));
  EXPECT_EQ(net_wm_state(*gallery).find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
  EXPECT_NE(run({"xprop", "-id", *gallery, "-f", "_NET_WM_ICON", "32i", " $0, $1\n", "_NET_WM_ICON"}).find(" 256, 256"), std::string::npos);

  // A second address reuses the window; the title keeps its language.
  post("lang:it");
  post("gallery-window:" + share_address('2'));
  std::this_thread::sleep_for(1s);
  // The same id proves that no second window was made. The Dutch title stays although the language
  // is now Italian; the window opened after the close below is titled "Galleria".
  EXPECT_EQ(window_id("Pellix · Galerij"), gallery);

  // Closed by the page: no callback.
  post("gallery-window-close");
  EXPECT_TRUE(wait_until([&] { return !window_id("Pellix · Galerij"); }, kWait));
  EXPECT_EQ(eval("window.galleryClosed"), "0");

  // Closed by hand: the page is told.
  post("gallery-window:" + share_address('3'));
  const auto again = wait_window("Pellix · Galleria");
  ASSERT_TRUE(again);
  run({"wmctrl", "-i", "-c", *again});
  EXPECT_TRUE(eval_becomes("window.galleryClosed", "1"));
  EXPECT_FALSE(window_id("Pellix · Galleria"));
}

TEST_F(HarnessTest, StartErrorPageInTheBrowserLanguage) {
  struct Row {
    std::string language, lang, heading;
  };
  // A region is ignored, so "nl-BE" gives Dutch, and "pt-BR" falls back to English.
  const Row rows[] = {{"nl-BE", "nl", "Pellix kon niet starten"},
                      {"pt-BR", "en", "Pellix did not open"},
                      {"it-IT", "it", "Pellix non si è aperta"}};
  for (const Row& row : rows) {
    // The message contains a closing script tag and an element. It must appear as plain text,
    // which is why the checks below expect the same characters back and no child elements.
    open(start_error_address("sqlite: x </script><b>y</b>"), {{"PELLIX_HARNESS_LANGUAGES", row.language}});
    EXPECT_EQ(eval("document.documentElement.lang"), "\"" + row.lang + "\"") << row.language;
    EXPECT_EQ(eval("document.getElementById('h').textContent"), "\"" + row.heading + "\"") << row.language;
    EXPECT_EQ(eval("document.getElementById('m').textContent"), R"("sqlite: x </script><b>y</b>")");
    EXPECT_EQ(eval("document.getElementById('m').children.length"), "0");
    // Callbacks the page lacks are ignored.
    post("drag-enter");
    EXPECT_EQ(eval("1"), "1");
    harness.reset();
    // The next `open` looks for the same title and must not find this window.
    ASSERT_TRUE(wait_until([&] { return !window_id("Pellix"); }, kWait));
  }
}

TEST_F(HarnessTest, FileDropReachesThePageAndPageDragsStillWork) {
  const auto a = dir / "a.jpg";
  const auto b = dir / "b c.nef";
  ASSERT_TRUE(write_file_atomic(a, "x"));
  ASSERT_TRUE(write_file_atomic(b, "x"));
  // A page with its own HTML5 drag: the box can be dropped on the target.
  const std::string page =
      "<body style='margin:0'><div id=box draggable=true style='position:absolute;left:20px;top:20px;width:120px;"
      "height:120px;background:#c00'>drag</div><div id=target style='position:absolute;left:400px;top:20px;"
      "width:200px;height:200px;background:#0c0'>drop</div><script>window.events=[];"
      "box.addEventListener('dragstart',e=>e.dataTransfer.setData('text/plain','box'));"
      "target.addEventListener('dragover',e=>e.preventDefault());"
      "target.addEventListener('drop',e=>{e.preventDefault();window.events.push('html5:'+"
      "e.dataTransfer.getData('text/plain'))});</script></body>";
  open("data:text/html;charset=utf-8," + percent_encode(page));
  eval("window.pellixDragging = v => window.events.push('dragging:' + v);"
       "window.pellixDropped = (p, x, y) => window.events.push(JSON.stringify([p, x, y])); 1");
  const auto main_id = *window_id("Pellix");
  // The drag source will cover the top left 200 x 200 pixels, so the main window is moved clear of
  // it.
  run({"xdotool", "windowmove", "--sync", main_id, "300", "100"});
  std::this_thread::sleep_for(500ms);

  // The page's own drag, inside the web view.
  const std::string info = run({"xwininfo", "-id", main_id});
  std::smatch mx, my;
  ASSERT_TRUE(std::regex_search(info, mx, std::regex("Absolute upper-left X: +(\\d+)")));
  ASSERT_TRUE(std::regex_search(info, my, std::regex("Absolute upper-left Y: +(\\d+)")));
  const int left = std::stoi(mx[1]), top = std::stoi(my[1]);
  // Moves in 20 steps with pauses, because a drag starts only after some motion with the button
  // held, and the target must see the pointer before the release. From x = left + 80 to left + 500
  // each step is 21 pixels.
  auto drag = [&](int x0, int y0, int x1, int y1) {
    run({"xdotool", "mousemove", "--sync", std::to_string(x0), std::to_string(y0)});
    run({"xdotool", "mousedown", "1"});
    for (int i = 1; i <= 20; ++i) {
      run({"xdotool", "mousemove", "--sync", std::to_string(x0 + (x1 - x0) * i / 20),
           std::to_string(y0 + (y1 - y0) * i / 20)});
      std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(300ms);
    run({"xdotool", "mouseup", "1"});
  };
  drag(left + 80, top + 80, left + 500, top + 120);
  // One entry only: the page's own drag must not trigger the callbacks meant for files from
  // outside.
  EXPECT_TRUE(eval_becomes("window.events", R"(["html5:box"])")) << eval("window.events");

  // Files from another program.
  eval("window.events = []; 1");
  Child source({PELLIX_DRAG_SOURCE_PATH, a.string(), b.string()}, env());
  const auto src = wait_window("drag-source");
  ASSERT_TRUE(src);
  run({"xdotool", "windowmove", "--sync", *src, "0", "0"});
  std::this_thread::sleep_for(500ms);
  // Starts in the middle of the source window. The end point is 301, 151 from the page's corner,
  // the position the page must be told.
  drag(100, 100, left + 301, top + 151);
  // The page stores the drop as a JSON string inside an array, so its quotes are escaped a second
  // time, here by `path_json`. The inner list is put together by hand and relies on paths without
  // quotes or backslashes.
  const std::string expected = "[\"dragging:true\"," + path_json("[[\"" + a.string() + "\",\"" + b.string() +
                                                                 "\"],301,151]") + "]";
  EXPECT_TRUE(eval_becomes("window.events", expected)) << eval("window.events");
}

// The program's page server as a client outside the window reaches it: the
// port from "ui.port" and the token from the page.
struct ProgramApi {
  std::string base;
  std::string token;

  static std::optional<ProgramApi> find(const std::filesystem::path& data_dir) {
    std::optional<ProgramApi> api;
    // The port file, the server and the page can become ready at different times, so any missing
    // piece starts the attempt over. `api` is set only when both address and token are known.
    wait_until([&] {
      const std::string port = read_file(data_dir / "ui.port").value_or("");
      if (port.empty()) return false;
      ProgramApi a{"http://127.0.0.1:" + std::string(trim_unicode(port)), {}};
      const auto page = test::http_request("GET", a.base + "/");
      std::smatch m;
      if (page.status != 200 || !std::regex_search(page.body, m, std::regex("name=\"pellix-token\" content=\"([0-9a-f]+)\"")))
        return false;
      a.token = m[1];
      api = a;
      return true;
    }, kWait);
    return api;
  }
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const {
    std::vector<std::string> headers = {"X-Pellix-Token: " + token};
    if (method == "POST") headers.push_back("Content-Type: application/json");
    const auto reply = test::http_request(method, base + path, headers, body.is_null() ? "" : body.dump());
    // An empty reply becomes null, and text that is not JSON gives a discarded value instead of an
    // exception. Callers that use `value()` need an object back, as it throws on other types.
    return nlohmann::json::parse(reply.body.empty() ? "null" : reply.body, nullptr, false);
  }
};

// Answers -1 when the query fails or has no value, so an error cannot pass for a count of zero. An
// empty `arg` means that the query takes no parameter.
std::int64_t count_of(Library& lib, const char* sql, const std::string& arg = {}) {
  auto r = arg.empty() ? lib.conn.query_int(sql) : lib.conn.query_int(sql, arg);
  return r && *r ? **r : -1;
}

TEST_F(XSession, ClosingTheWindowDuringAnImportExitsAtOnceAndTheImportResumes) {
  ScratchDir base;
  const auto data = base.path() / "Pellix";
  const auto photos = base.path() / "foto";
  std::filesystem::create_directories(photos);
  // Distinct files from one JPEG: the bytes after its end differ.
  constexpr int kPhotos = 240;
  // Encoded once and reused, which is much cheaper than 240 encodings; the large picture gives the
  // import enough work to be still running when the window is closed.
  const std::string jpeg = test::make_jpeg(test::photo_like_image(2400, 1600, 5), 90);
  for (int i = 0; i < kPhotos; ++i)
    test::write_bytes(photos / ("f" + std::to_string(1000 + i) + ".jpg"), jpeg + "pellix" + std::to_string(i));
  const std::map<std::string, std::string> vars = {{"XDG_DATA_HOME", base.path().string()},
                                                   {"HOME", base.path().string()}};

  std::string event;
  {
    Child app({PELLIX_APP_PATH}, env(vars));
    const auto id = wait_window("Pellix");
    ASSERT_TRUE(id);
    const auto api = ProgramApi::find(data);
    ASSERT_TRUE(api);
    event = api->call("POST", "/api/events", {{"name", "Gara"}}).value("id", "");
    ASSERT_FALSE(event.empty());
    const auto started = api->call("POST", "/api/import", {{"event_id", event}, {"path", photos.string()}});
    ASSERT_EQ(started.value("kind", ""), "import") << started;
    nlohmann::json record;
    ASSERT_TRUE(wait_until([&] {
      record = api->call("GET", "/api/job");
      // Also stops when the job has ended, so an import that finished too early fails at the next
      // check instead of using up the whole wait.
      return record.value("done", 0) >= 3 || !record.value("running", true);
    }, kWait));
    ASSERT_TRUE(record["running"].get<bool>()) << "the import ended before the window was closed: " << record;

    const auto closed_at = std::chrono::steady_clock::now();
    run({"wmctrl", "-i", "-c", *id});
    EXPECT_EQ(app.wait(kWait), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 3s);
  }

  std::int64_t kept = 0;
  {
    // The first program has exited by now, so the test reads what really reached the disk.
    auto lib = open_library(data / "library.sqlite");
    ASSERT_TRUE(lib) << describe_app_error(lib.error());
    EXPECT_EQ(lib->conn.query_text("PRAGMA integrity_check").value_or(std::nullopt), std::optional<std::string>("ok"));
    kept = count_of(*lib, "SELECT COUNT(*) FROM assets WHERE event_id = ?1", event);
    // Fewer than all the photos shows that the close did interrupt the import.
    EXPECT_LT(kept, kPhotos);
  }

  Child app({PELLIX_APP_PATH}, env(vars));
  const auto id = wait_window("Pellix");
  ASSERT_TRUE(id);
  const auto api = ProgramApi::find(data);
  ASSERT_TRUE(api);
  // The new process starts with an idle job: the import goes on only when it is requested again
  // for the same event and folder.
  EXPECT_EQ(api->call("GET", "/api/job").dump(),
            R"({"done":0,"error":null,"folder":"","kind":"","report":null,"running":false,"total":0})");
  api->call("POST", "/api/import", {{"event_id", event}, {"path", photos.string()}});
  nlohmann::json record;
  EXPECT_TRUE(wait_until([&] { return !(record = api->call("GET", "/api/job")).value("running", true); }, 120s));
  EXPECT_EQ(record["error"], nullptr) << record;
  // Photos already stored must not be created again: with 40 kept, the second run has to report
  // 200.
  EXPECT_EQ(record["report"].value("assets_created", -1), kPhotos - kept) << record;
  {
    auto lib = open_library(data / "library.sqlite");
    ASSERT_TRUE(lib);
    EXPECT_EQ(count_of(*lib, "SELECT COUNT(*) FROM assets WHERE event_id = ?1", event), kPhotos);
    // Together with the next count this rules out duplicates: 240 rows with 240 different paths
    // means one row per photo.
    EXPECT_EQ(count_of(*lib, "SELECT COUNT(DISTINCT path) FROM files"), kPhotos);
    EXPECT_EQ(count_of(*lib, "SELECT COUNT(*) FROM files"), kPhotos);
  }
  run({"wmctrl", "-i", "-c", *id});
  EXPECT_EQ(app.wait(kWait), 0);
}

}  // namespace
}  // namespace pellix
