// velmorctl as the owner runs it: a child process with arguments, against a control server with a service
// whose answers the test sets, or against no host at all. What it prints on each stream and its status.

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kit/hostsupport/host_control_json.hpp"
#include "kit/hostsupport/host_control_server.hpp"
#include "tests/hostsupport/control_test_support.hpp"
#include "tests/servers/child_process.hpp"

namespace velmor::hostsupport {
namespace {

using namespace std::chrono_literals;
using velmor::testing::ChildResult;
using velmor::testing::runChild;

// The whole help text, compared byte for byte: on standard output with status 0 when asked for,
// and on standard error after a one-line message with status 2 when the arguments are wrong. A
// change to the tool's help has to be made here too.
const std::string usage =
    "usage: velmorctl pair [--link-only]\n"
    "       velmorctl status [--json]\n"
    "       velmorctl unpair <device>\n"
    "\n"
    "  pair      print a pairing link for a phone or tablet (valid 5 minutes, works once)\n"
    "  status    show the port, addresses, connected device and paired devices\n"
    "  unpair    remove a paired device, by name or by the identifier status shows\n"
    "\n"
    "  --socket PATH   use another control socket (for testing)\n";

// Expected with status 3 wherever no host is listening at the path: a missing file, a directory,
// or a socket file left behind.
const std::string notRunning =
    "velmorctl: Velmor is not running on this computer. Open the Velmor app, then run this again.\n";

// Runs the tool with a fixed locale and time zone, so that printed times do not depend on the
// machine. emplace leaves an existing key alone, so a value the caller passes wins over these
// defaults.
ChildResult velmorctl(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {}) {
    arguments.insert(arguments.begin(), VELMORCTL_PATH);
    environment.emplace("LC_ALL", "en_US.UTF-8");
    environment.emplace("TZ", "UTC");
    return runChild(arguments, environment);
}

// Puts a real control server in front of a fake service, so a test sets the service's answer, runs
// the tool and compares its streams and exit status. The service returns whatever result was last
// set, whatever device the command names.
class VelmorctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // 1'700'000'000 is 14 November 2023, 22:13:20 UTC, which the goldens show as 10:13 PM. The
        // link carries one address while the list has two, so a golden can tell which of them a
        // line was made from.
        service->setPairResult(
            HostControlPairing{"velmor://pair?v=1&t=AAAA&f=BBBB&n=Desk&a=192.168.1.20&p=47860", "Desk",
                               {"192.168.1.20", "fd00::20"}, 47860, 1'700'000'000});
        HostControlStatus s;
        s.hostName = "Desk";
        s.port = 47860;
        s.addresses = {"192.168.1.20", "fd00::20"};
        s.isPairingActive = true;
        s.connected = HostControlDevice{"00112233445566778899aabbccddeeff", "Pad", 1'700'000'000, "192.168.1.30"};
        // The second device has no name and was paired 3600 seconds later, which gives 11:13 PM in
        // the list.
        s.paired = {HostControlDevice{"00112233445566778899aabbccddeeff", "Pad", 1'700'000'000, std::nullopt},
                    HostControlDevice{"ffeeddccbbaa99887766554433221100", "", 1'700'003'600, std::nullopt}};
        s.keyStorage = HostKeyStorage::loginKeychain;
        s.sound = HostSoundStatus{true, true, false};
        s.reach = HostReachStatus{true, 47861, true, false, 10, 2, 3, 5, 1, 0};
        s.iCloudRecord = HostICloudRecordStatus::written;
        service->setStatusResult(s);
        service->setUnpairResult(
            HostControlDevice{"00112233445566778899aabbccddeeff", "Pad", 1'700'000'000, std::nullopt});
        // Started last, when all three answers are in place.
        server.start();
    }

    testing::TempFolder folder;
    // The test thread blocks while the child runs, so the server's handlers have to run on another
    // thread, which this provides.
    testing::IoThread io;
    std::string path = folder / "control/velmorctl.sock";
    std::shared_ptr<testing::FakeControlService> service = std::make_shared<testing::FakeControlService>();
    // Built from path, service and io, so it must stay below them; it is also destroyed before
    // them.
    HostControlServer server{path, service, io.io.get_executor()};
};

TEST_F(VelmorctlTest, ArgumentsToOutputAndStatus) {
    // Neither the folder nor the socket exists, so a command that gets as far as connecting ends
    // with notRunning and status 3.
    const std::string missing = folder / "missing/velmorctl.sock";
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
        int status;
    };
    // The rows fix which complaint wins. Options are judged from left to right, so -h hides a
    // later --bogus, while -x is refused before --help is seen. An unknown command is reported
    // before surplus arguments, and a missing device before an option that does not fit. After
    // "--", --json is a device name. The 4080 letters alone are under 4096 bytes, but the JSON
    // around them takes the request over.
    const std::vector<Case> cases = {
        {{}, "", "velmorctl: no command given\n" + usage, 2},
        {{"--help"}, usage, "", 0},
        {{"-h", "--bogus"}, usage, "", 0},
        {{"bogus", "--help"}, usage, "", 0},
        {{"-x", "--help"}, "", "velmorctl: unknown option -x\n" + usage, 2},
        {{"-", "status"}, "", "velmorctl: unknown option -\n" + usage, 2},
        {{"status", "--json", "more"}, "", "velmorctl: too many arguments\n" + usage, 2},
        {{"pair", "now"}, "", "velmorctl: too many arguments\n" + usage, 2},
        {{"--json", "pair"}, "", "velmorctl: --json does not go with pair\n" + usage, 2},
        {{"status", "--link-only"}, "", "velmorctl: --link-only does not go with status\n" + usage, 2},
        {{"unpair", "--link-only"}, "", "velmorctl: unpair needs a device name or identifier\n" + usage, 2},
        {{"unpair", "Pad", "--json"}, "", "velmorctl: --json does not go with unpair\n" + usage, 2},
        {{"unpair", "a", "b"}, "", "velmorctl: too many arguments\n" + usage, 2},
        {{"bogus", "a", "b"}, "", "velmorctl: unknown command bogus\n" + usage, 2},
        {{"Status"}, "", "velmorctl: unknown command Status\n" + usage, 2},
        {{"--socket=" + missing, "status"}, "", "velmorctl: unknown option --socket=" + missing + "\n" + usage, 2},
        {{"status", "--socket"}, "", "velmorctl: --socket needs a path\n" + usage, 2},
        {{"unpair", "\xff\xfe"}, "", "velmorctl: the device name or identifier is not valid UTF-8 text\n", 2},
        {{"unpair", std::string(4080, 'p')}, "",
         "velmorctl: the device name or identifier is too long (a request may have at most 4096 bytes)\n", 2},
        // Control characters grow under JSON escaping: 700 of them are 4200 bytes on the wire.
        {{"unpair", std::string(700, '\x01')}, "",
         "velmorctl: the device name or identifier is too long (a request may have at most 4096 bytes)\n", 2},
        {{"--socket", missing, "status"}, "", notRunning, 3},
        {{"--socket", missing, "--", "unpair", "--json"}, "", notRunning, 3},
        {{"--socket", "/", "status"}, "", notRunning, 3},
        {{"--socket", "/" + std::string(103, 'x'), "status"}, "", "velmorctl: The control socket path cannot be used.\n", 1},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Cuts each argument to 40 characters, so the 4080-letter name does not flood the trace.
        for (const auto& a : c.arguments) shown += "[" + a.substr(0, 40) + "] ";
        SCOPED_TRACE(shown);
        const auto result = velmorctl(c.arguments);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, c.status);
    }
    // No row names the fixture's socket, so its service must not have been asked to unpair
    // anything.
    EXPECT_TRUE(service->queries().empty());
}

TEST_F(VelmorctlTest, SocketOptionTakesTheNextArgumentWhateverItIs) {
    // "--json" becomes the socket path (relative, not there): a plain status is asked of it.
    const auto result = runChild({VELMORCTL_PATH, "--socket", "--json", "status"});
    // Had --json been read as an option, the path would have been "status" and the complaint a
    // missing command with status 2.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, notRunning);
    EXPECT_EQ(result.status, 3);
    // A later --socket replaces an earlier one; "--" ends the options.
    const auto last = velmorctl({"--socket", folder / "nothing", "--socket", path, "--", "unpair", "-Pad"});
    // The first path does not exist, so status 0 shows that the second was used. The service
    // receives "-Pad" whole, dash included.
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(service->queries(), std::vector<std::string>{"-Pad"});
}

// Pins the full text for the fixture's status, so a change of wording, spacing or line order fails
// here.
TEST_F(VelmorctlTest, StatusGolden) {
    const auto result = velmorctl({"status", "--socket", path});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "Host:       Desk\n"
              "Listening:  port 47860\n"
              "Addresses:  192.168.1.20, fd00::20\n"
              "Pairing:    a pairing link is active\n"
              "Connected:  Pad from 192.168.1.30\n"
              "Key storage: login keyring\n"
              "Sound:      capturing, computer muted, silent\n"
              "Anywhere:   on, port 47861, router mapping held; received 10, unknown sources dropped 2, dropped in "
              "all 3, forwarded 5, admitted 1, open lanes 0\n"
              "Shared folder: this computer's reachable record there is up to date\n"
              "Paired devices: 2\n"
              "  Pad  00112233445566778899aabbccddeeff, paired Nov 14, 2023, 10:13\u202fPM\n"
              "  (unnamed)  ffeeddccbbaa99887766554433221100, paired Nov 14, 2023, 11:13\u202fPM\n");
}

// The key storage line says where the secrets are, and the shared folder's line speaks of that folder.
TEST_F(VelmorctlTest, StatusSaysWhereTheSecretsAreAndHowTheSharedFolderIs) {
    struct Case {
        HostKeyStorage storage;
        std::optional<std::string> file;
        HostICloudRecordStatus record;
        std::string keyLine;
        std::string folderLine;
    };
    // The second and third rows have the same storage value and differ in the file: once a file is
    // given, the text names it in place of the keyring.
    const Case cases[] = {
        {HostKeyStorage::protectedStore, std::nullopt, HostICloudRecordStatus::waiting,
         "Key storage: protected store\n", "Shared folder: checking\n"},
        {HostKeyStorage::loginKeychain, std::nullopt, HostICloudRecordStatus::deleted,
         "Key storage: login keyring\n",
         "Shared folder: no record there (Reach from anywhere is off, or no device is paired)\n"},
        {HostKeyStorage::loginKeychain, "/home/ann/.local/share/Velmor/host-secrets.json",
         HostICloudRecordStatus::unavailable,
         "Key storage: the secrets file /home/ann/.local/share/Velmor/host-secrets.json (no keyring could "
         "keep them)\n",
         "Shared folder: not there or not writable; devices find this computer through the Velmor service\n"},
    };
    for (const auto& c : cases) {
        // Changes a copy of the current answer and sets all three fields each time, so nothing
        // from the row before is left over.
        auto status = service->statusResult();
        status.keyStorage = c.storage;
        status.secretsFile = c.file;
        status.iCloudRecord = c.record;
        service->setStatusResult(status);
        const auto result = velmorctl({"status", "--socket", path});
        EXPECT_NE(result.out.find(c.keyLine), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(c.folderLine), std::string::npos) << result.out;
        // The service's field and type say iCloud, but the text for the owner must speak of a
        // shared folder only.
        EXPECT_EQ(result.out.find("iCloud"), std::string::npos) << result.out;
        // The JSON keeps its keys and values and names the file under a key of its own.
        const auto json = nlohmann::json::parse(velmorctl({"--json", "status", "--socket", path}).out);
        // The third row still gives loginKeychain here although its text names a file; only the
        // extra secretsFile key tells the two apart in JSON.
        EXPECT_EQ(json["keyStorage"], c.storage == HostKeyStorage::protectedStore ? "protected" : "loginKeychain");
        EXPECT_EQ(json.contains("secretsFile"), c.file.has_value());
        if (c.file) {
            EXPECT_EQ(json["secretsFile"], *c.file);
        }
    }
}

// A status with little more than a host name: the key storage, sound, anywhere and shared folder
// lines are left out, while the port, addresses, pairing and device lines say in words that there
// is nothing.
TEST_F(VelmorctlTest, BareStatusGolden) {
    HostControlStatus bare;
    bare.hostName = "Desk";
    // With no name the Connected line falls back to the identifier, not to (unnamed) as the paired
    // list does, and with no address it drops the "from" part.
    bare.connected = HostControlDevice{"00112233445566778899aabbccddeeff", "", std::nullopt, std::nullopt};
    service->setStatusResult(bare);
    const auto result = velmorctl({"status", "--socket", path});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "Host:       Desk\n"
              "Listening:  no\n"
              "Addresses:  none usable\n"
              "Pairing:    no active pairing link\n"
              "Connected:  00112233445566778899aabbccddeeff\n"
              "Paired devices: none\n");
}

TEST_F(VelmorctlTest, StatusJSONParsesBackToTheAnswer) {
    const auto result = velmorctl({"--json", "status", "--socket", path});
    EXPECT_EQ(result.status, 0);
    // The first 17 characters pin the layout: a line break after the brace, two spaces of indent
    // and addresses as the first key.
    EXPECT_EQ(result.out.substr(0, 17), "{\n  \"addresses\": ");
    // Text that does not read back as a status gives an empty result, which is unequal to the
    // answer, so a failed parse fails here too.
    EXPECT_EQ(statusFromJSON(nlohmann::json::parse(result.out)), service->statusResult());
}

TEST_F(VelmorctlTest, PairGoldens) {
    const auto full = velmorctl({"pair", "--socket", path});
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(full.err, "");
    // The link is printed exactly as the service gave it, with its single address, while the
    // sentence below it lists both addresses from the answer. Unlike the paired dates, the expiry
    // is shown with seconds.
    EXPECT_EQ(full.out,
              "Pairing link for Desk, valid until 10:13:20\u202fPM, works once:\n"
              "\n"
              "velmor://pair?v=1&t=AAAA&f=BBBB&n=Desk&a=192.168.1.20&p=47860\n"
              "\n"
              "Open the link on the phone or tablet, or copy it there and paste it into Velmor.\n"
              "The link reaches this computer at 192.168.1.20, fd00::20 on port 47860.\n"
              "Anyone who has the link can pair until it expires. Do not post or log it.\n");
    // Giving --link-only twice is no error and prints the bare link once, with nothing around it
    // for a script to strip.
    const auto linkOnly = velmorctl({"pair", "--link-only", "--link-only", "--socket", path});
    EXPECT_EQ(linkOnly.out, "velmor://pair?v=1&t=AAAA&f=BBBB&n=Desk&a=192.168.1.20&p=47860\n");
    // The owner's locale decides the time's form; LC_TIME counts when LC_ALL is not set.
    const auto german = runChild({VELMORCTL_PATH, "pair", "--socket", path}, {{"LC_ALL", ""}, {"LC_TIME", "de_DE.UTF-8"}, {"LANG", "en_US.UTF-8"}, {"TZ", "UTC"}});
    // The comma straight after the seconds shows the 24-hour form, with no AM or PM behind it.
    EXPECT_NE(german.out.find("valid until 22:13:20,"), std::string::npos) << german.out;
}

TEST_F(VelmorctlTest, UnpairedAndFailureOutput) {
    // Uses the answer from SetUp; the lines below replace it before each run.
    EXPECT_EQ(velmorctl({"unpair", "Pad", "--socket", path}).out, "Unpaired Pad. It is disconnected and must pair again.\n");
    service->setUnpairResult(HostControlDevice{"00112233445566778899aabbccddeeff", "", std::nullopt, std::nullopt});
    // The service's device has no name, so the message uses the full identifier, not the short
    // prefix that was typed.
    EXPECT_EQ(velmorctl({"unpair", "0011", "--socket", path}).out,
              "Unpaired 00112233445566778899aabbccddeeff. It is disconnected and must pair again.\n");
    service->setUnpairResult(HostControlFailure(HostControlFailure::Code::ambiguousDevice, "More than one."));
    const auto failed = velmorctl({"unpair", "Pad", "--socket", path});
    EXPECT_EQ(failed.out, "");
    // The service's own message is printed after the program's name, with nothing on standard
    // output and status 1, as the request was valid but failed.
    EXPECT_EQ(failed.err, "velmorctl: More than one.\n");
    EXPECT_EQ(failed.status, 1);
}

TEST_F(VelmorctlTest, AStaleSocketGives3AndASilentHost1AfterAbout2Seconds) {
    // Frees the path: the bind below would fail if the server's socket file were still there.
    server.stop();
    {
        // A socket file with nobody behind it.
        support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = ControlSocket::address(path);
        // bind creates the file and closing the descriptor does not remove it. Since nobody
        // listens on it, a connection is refused, which has to read the same as no file at all.
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    const auto stale = velmorctl({"status", "--socket", path});
    EXPECT_EQ(stale.out, "");
    EXPECT_EQ(stale.err, notRunning);
    EXPECT_EQ(stale.status, 3);

    const auto quiet = folder / "quiet/velmorctl.sock";
    // The kernel completes connections to a listening socket before anyone accepts them, so
    // velmorctl connects and then waits for an answer in vain. The listener has to live until the
    // command has ended, or the result would be a refused connection.
    auto listener = ControlSocket::listen(quiet);  // never accepts
    const auto start = std::chrono::steady_clock::now();
    const auto silent = velmorctl({"status", "--socket", quiet});
    // The floor is a little under the 2 seconds to allow for timer slack. The child's start-up
    // counts in the measured time and can only lengthen it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.err, "velmorctl: The Velmor app did not answer. Quit and reopen it, then run this again.\n");
    EXPECT_EQ(silent.status, 1);
}

TEST_F(VelmorctlTest, AHostOfAnotherUserIsRefused) {
    // The socket is reachable by user 65534; velmorctl run as that user finds the host belongs to root.
    ASSERT_EQ(::chmod(folder.path.c_str(), 0711), 0);
    ASSERT_EQ(::chmod((folder.path / "control").c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // setpriv can switch to another user only when the test itself runs with the right to do so,
    // as root does. Clearing the groups leaves the child no access through root's groups.
    const auto result = runChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VELMORCTL_PATH,
                                  "status", "--socket", path},
                                 {{"LC_ALL", "en_US.UTF-8"}, {"TZ", "UTC"}, {"HOME", "/nonexistent"}});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "velmorctl: The running Velmor app belongs to another user. Run velmorctl as the user who is logged in.\n");
    EXPECT_EQ(result.status, 1);
    // The refusal comes before the request gets anywhere: the service was never asked for its
    // status.
    EXPECT_EQ(service->statusCalls, 0);
}

}  // namespace
}  // namespace velmor::hostsupport
