// The Debian package made by CPack from the install rules, installed for
// real, and the installer helper mode: as root it waits for the program,
// installs the package with apt-get and starts the installed program again;
// as a user it hands the same install to the privilege prompt's stand-in.
//
// Installing changes the machine: these tests run as root only, skip
// without apt-get and dpkg, and always remove the package again. ctest runs
// them one at a time (a lock on dpkg).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/program.h"

#ifndef VADE_PROGRAM
#error "VADE_PROGRAM must name the program under test"
#endif
#ifndef VADE_CPACK
#error "VADE_CPACK must name cpack and VADE_CPACK_CONFIG its configuration"
#endif

namespace vade::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::command_output;
using testing::Program;
using testing::read_lines;
using testing::TempDir;
using testing::write_bytes;

constexpr const char* kInstalled = "/usr/bin/vorell-vade";

bool have(const char* program) {
  return command_output(std::string("command -v ") + program + " >/dev/null 2>&1 && echo yes") ==
         "yes\n";
}

std::string installed_status() {
  return command_output("dpkg-query -W -f='${Status} ${Version}' vorell-vade 2>/dev/null");
}

void remove_package() {
  if (!installed_status().empty()) command_output("dpkg -r vorell-vade >/dev/null 2>&1");
}

// apt-get for a test: nothing but the package itself is installed, and
// anything it would fetch fails at once on a closed loopback port.
void write_apt_config(const fs::path& file) {
  write_bytes(file,
              "APT::Install-Recommends \"false\";\n"
              "APT::Install-Suggests \"false\";\n"
              "Acquire::http::Proxy \"http://127.0.0.1:9\";\n"
              "Acquire::https::Proxy \"http://127.0.0.1:9\";\n"
              "Dpkg::Use-Pty \"false\";\n");
}

// Removes the package (and ends the program it started) however the test ends.
struct InstalledPackage {
  pid_t program = -1;
  ~InstalledPackage() {
    if (program > 0) {
      ::kill(program, SIGKILL);
      ::waitpid(program, nullptr, 0);
    }
    remove_package();
  }
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The child's exit code once it has ended within `limit`, else -1.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(50ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool wait_for_file(const fs::path& file, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  // Written by a script in one go; give it the moment to finish.
  std::string before;
  for (;;) {
    std::this_thread::sleep_for(50ms);
    const std::string now = testing::read_bytes(file);
    if (!now.empty() && now == before) return true;
    before = now;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    int status = 0;
    log_ = command_output(std::string("'") + VADE_CPACK + "' -G DEB --config '" +
                              VADE_CPACK_CONFIG + "' -B '" + dir_->path().string() + "' 2>&1",
                          &status);
    for (const auto& entry : fs::directory_iterator(dir_->path()))
      if (entry.path().extension() == ".deb") deb_ = new fs::path(entry.path());
  }
  static void TearDownTestSuite() {
    delete deb_;
    deb_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(deb_, nullptr) << "cpack made no package:\n" << log_; }

  // Installing needs root and Debian's tools; a leftover of a run that was
  // killed goes first.
  void need_to_install() {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    for (const char* tool : {"apt-get", "dpkg", "dpkg-query"})
      if (!have(tool)) GTEST_SKIP() << tool << " is missing";
    remove_package();
  }

  // A private home and data folders for the program, as the harness gives.
  std::vector<std::string> program_env(const fs::path& root) {
    for (const char* sub : {"home", "data", "config", "runtime"}) fs::create_directories(root / sub);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    write_bytes(root / "client.conf", "autospawn = no\n");
    write_apt_config(root / "apt.conf");
    return {"HOME=" + (root / "home").string(),
            "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
            "PULSE_CLIENTCONFIG=" + (root / "client.conf").string(),
            "APT_CONFIG=" + (root / "apt.conf").string(),
            "DEBIAN_FRONTEND=noninteractive",
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "LANG=C.UTF-8"};
  }

  static TempDir* dir_;
  static fs::path* deb_;
  static std::string log_;
};

TempDir* Package::dir_ = nullptr;
fs::path* Package::deb_ = nullptr;
std::string Package::log_;

std::map<std::string, std::string> control_fields(const fs::path& deb) {
  std::map<std::string, std::string> fields;
  for (const char* key : {"Package", "Version", "Architecture", "Section", "Maintainer",
                          "Description", "Depends", "Recommends"}) {
    std::string value = command_output("dpkg-deb -f '" + deb.string() + "' " + key);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    fields[key] = value;
  }
  return fields;
}

TEST_F(Package, NamesItsVersionItsDependenciesAndOnlyTheProgramsFiles) {
  auto fields = control_fields(*deb_);
  EXPECT_EQ(fields["Package"], "vorell-vade");
  // The version the program itself reports.
  EXPECT_EQ("VORELL Vade " + fields["Version"] + "\n",
            command_output(std::string("'") + VADE_PROGRAM + "' --version"));
  EXPECT_EQ(fields["Section"], "sound");
  std::string arch = command_output("dpkg --print-architecture");
  if (!arch.empty() && arch.back() == '\n') arch.pop_back();
  EXPECT_EQ(fields["Architecture"], arch);
  EXPECT_FALSE(fields["Maintainer"].empty());
  EXPECT_FALSE(fields["Description"].empty());
  // Worked out from the binary's libraries, plus the browser it starts and
  // the font that draws the page's "＋" and "ⓘ".
  const std::string& depends = fields["Depends"];
  for (const char* lib : {"libc6 (", "libstdc++6 (", "libgtk-3-0 (", "libpulse0 (", "libavcodec",
                          "libcurl4 (", "libssl3 (", "libmp3lame0 (", "chromium", "fonts-wqy-microhei"})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;
  EXPECT_NE(fields["Recommends"].find("pkexec"), std::string::npos) << fields["Recommends"];

  std::set<std::string> files;
  const std::string listing = command_output("dpkg-deb -c '" + deb_->string() + "'");
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == 'd') continue;
    files.insert(line.substr(line.rfind(' ') + 1));
  }
  const std::set<std::string> wanted = {
      "./usr/bin/vorell-vade",
      "./usr/share/applications/vorell-vade.desktop",
      "./usr/share/icons/hicolor/scalable/apps/vorell-vade.svg",
      "./usr/share/icons/hicolor/32x32/apps/vorell-vade.png",
      "./usr/share/icons/hicolor/48x48/apps/vorell-vade.png",
      "./usr/share/icons/hicolor/64x64/apps/vorell-vade.png",
      "./usr/share/icons/hicolor/128x128/apps/vorell-vade.png",
      "./usr/share/icons/hicolor/256x256/apps/vorell-vade.png",
  };
  EXPECT_EQ(files, wanted) << listing;

  const std::string entry = command_output("dpkg-deb --fsys-tarfile '" + deb_->string() +
                                           "' | tar -xO ./usr/share/applications/vorell-vade.desktop");
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=VORELL Vade\n",
                           "\nExec=vorell-vade\n", "\nIcon=vorell-vade\n",
                           "\nCategories=AudioVideo;Audio;\n", "\nStartupWMClass=VorellVade\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line << " in\n" << entry;
}

TEST_F(Package, InstallsWithAptStartsInBrowserModeAndRemovesCleanly) {
  need_to_install();
  if (IsSkipped()) return;
  InstalledPackage guard;
  TempDir root;
  write_apt_config(root / "apt.conf");
  int status = 0;
  const std::string log = command_output(
      "cd '" + deb_->parent_path().string() + "' && APT_CONFIG='" + (root / "apt.conf").string() +
          "' DEBIAN_FRONTEND=noninteractive apt-get install -y ./" + deb_->filename().string() +
          " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << log;
  EXPECT_EQ(installed_status(), "install ok installed " + control_fields(*deb_)["Version"]);

  {
    Program program(root);
    program.set_program(kInstalled);
    ASSERT_NO_FATAL_FAILURE(program.start());
    EXPECT_EQ(program.call("get_status").status, 200);
  }

  const std::string removed = command_output("dpkg -r vorell-vade 2>&1", &status);
  EXPECT_EQ(status, 0) << removed;
  EXPECT_EQ(installed_status(), "");
  for (const char* file : {kInstalled, "/usr/share/applications/vorell-vade.desktop",
                           "/usr/share/icons/hicolor/scalable/apps/vorell-vade.svg"})
    EXPECT_FALSE(fs::exists(file)) << file;
}

TEST_F(Package, HelperWaitsForTheProgramThenInstallsAndStartsTheInstalledOneAgain) {
  need_to_install();
  if (IsSkipped()) return;
  // The program the helper starts outlives it; it comes back to this
  // process, which ends it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  InstalledPackage guard;
  TempDir root;
  const auto env = program_env(root.path());

  // The program the update was started from, still running.
  const pid_t running = spawn({"sleep", "600"}, env, -1);
  ASSERT_GT(running, 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t helper =
      spawn({VADE_PROGRAM, "--install-update", deb_->string(), "--wait-pid", std::to_string(running)},
            env, out[1]);
  ::close(out[1]);
  ASSERT_GT(helper, 0);

  // Nothing is installed while that program runs: no apt-get is started.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(::waitpid(helper, nullptr, WNOHANG), 0) << "the helper ended at once";
  EXPECT_EQ(children_of(helper), std::vector<pid_t>{}) << "the helper did not wait";
  EXPECT_EQ(installed_status(), "");
  const auto ended_at = fs::file_time_type::clock::now();
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);

  EXPECT_EQ(wait_exit(helper, 300s), 0);
  EXPECT_EQ(installed_status(), "install ok installed " + control_fields(*deb_)["Version"]);
  // dpkg's record of the package's files is written by the install.
  std::error_code ec;
  EXPECT_GE(fs::last_write_time("/var/lib/dpkg/info/vorell-vade.list", ec), ended_at)
      << "installed before the program ended";

  // The program started again prints its address where the helper's
  // output went, after what apt-get said.
  const std::regex address(R"(http://127\.0\.0\.1:(\d+)/#k=(\S+))");
  std::string text, port, key;
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    std::istringstream lines(text);
    for (std::string line; !found && std::getline(lines, line) && !lines.eof();) {
      std::smatch m;
      if ((found = std::regex_match(line, m, address))) {
        port = m[1];
        key = m[2];
      }
    }
  }
  ::close(out[0]);
  // It is this process's child now: the installed program, in browser mode.
  for (const pid_t child : children_of(::getpid())) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == kInstalled)
      guard.program = child;
  }
  EXPECT_GT(guard.program, 0) << "the installed program is not running";
  ASSERT_TRUE(found) << "no address printed:\n" << text;
  httplib::Client client("127.0.0.1", std::stoi(port));
  client.set_read_timeout(60, 0);
  auto reply = client.Post("/ipc/get_status", {{"X-Vade-Key", key}}, "{}", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
}

// The helper as a user: the prompt's stand-in receives the whole install,
// its code is the helper's, and the program found in PATH starts again
// with the environment the helper had. Arguments it refuses run nothing.
TEST(InstallHelperAsUser, HandsTheInstallToThePromptAndStartsTheProgramAgain) {
  const bool root = ::geteuid() == 0;
  if (root && !have("setpriv")) GTEST_SKIP() << "setpriv is missing";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  fs::permissions(out, fs::perms::all);
  fs::create_directories(dir / "bin");
  const fs::path helper = dir / "helper";
  fs::copy_file(VADE_PROGRAM, helper);
  const fs::path installer = dir / "installer";
  write_bytes(installer, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (out / "installer").string() +
                             "'\nexit 3\n");
  write_bytes(dir / "bin" / "vorell-vade",
              "#!/bin/sh\n{ echo \"$#\"; echo \"$VADE_MARK\"; } > '" + (out / "started").string() +
                  "'\n");
  for (const fs::path& p : {helper, installer, dir / "bin" / "vorell-vade"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const fs::path deb = dir / "VORELL-Vade-Setup-v9.9.deb";
  write_bytes(deb, "a package");

  // The program the update was started from has already ended.
  const pid_t ended = spawn({"true"}, {}, -1);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(wait_exit(ended, 60s), 0);

  const std::vector<std::string> env = {
      "PATH=" + (dir / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
      "VORELL_TEST_INSTALLER=" + installer.string(), "VADE_MARK=kept", "HOME=" + dir.path().string()};
  // The helper tells its answer on the pipe it is handed, as the program
  // hands one over.
  std::string told;
  auto run = [&](const std::string& package) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv;
    if (root) argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    for (const std::string& a : {helper.string(), std::string("--install-update"), package,
                                 std::string("--wait-pid"), std::to_string(ended),
                                 std::string("--ready-fd"), std::to_string(ends[1])})
      argv.push_back(a);
    const pid_t pid = spawn(argv, env, -1);
    ::close(ends[1]);
    EXPECT_GT(pid, 0);
    told.clear();
    char buf[512];
    for (ssize_t n; pid > 0 && (n = ::read(ends[0], buf, sizeof buf)) > 0;)
      told.append(buf, static_cast<std::size_t>(n));
    ::close(ends[0]);
    return pid > 0 ? wait_exit(pid, 120s) : -1;
  };

  EXPECT_EQ(run("VORELL-Vade-Setup-v9.9.deb"), 2);
  EXPECT_NE(told.find("absolute path"), std::string::npos) << told;
  EXPECT_FALSE(fs::exists(out / "installer"));
  EXPECT_FALSE(fs::exists(out / "started"));

  EXPECT_EQ(run(deb.string()), 3);
  EXPECT_EQ(told, "accepted\n");
  EXPECT_EQ(read_lines(out / "installer"),
            (std::vector<std::string>{"apt-get", "install", "-y", deb.string()}));
  ASSERT_TRUE(wait_for_file(out / "started", 60s)) << "the program was not started again";
  EXPECT_EQ(read_lines(out / "started"), (std::vector<std::string>{"0", "kept"}));
}

}  // namespace
}  // namespace vade::update
