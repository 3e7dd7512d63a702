// RTMPS: the publisher over TLS to the scripted RTMP fake with a test
// authority as the only trust root. A certificate for the name or address
// is taken and the stream goes live (SNI for names only); one for another
// address, or one nobody vouches for, is refused with OpenSSL's reason.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <string>

#include "common/http_peer.h"
#include "video/rtmp/rtmp_tls.h"
#include "video/rtmp_session_fixture.h"

namespace vade::video {
namespace {

using namespace test;

// Every test in the suite shares one TestAuthority, made before the first test and deleted after
// the last. Each test points SSL_CERT_FILE at the authority's CA file, so the publisher trusts
// only that authority. TearDown runs the base fixture's teardown before it unsets the variable, so
// the session ends while the variable still names the CA file.
class RtmpsSession : public RtmpSessionFixture {
 protected:
  static void SetUpTestSuite() { authority_ = new testing::TestAuthority(); }
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
  }
  // The last argument 1 makes setenv replace any SSL_CERT_FILE the environment already holds.
  void SetUp() override { ::setenv("SSL_CERT_FILE", authority_->ca_file().c_str(), 1); }
  void TearDown() override {
    RtmpSessionFixture::TearDown();
    ::unsetenv("SSL_CERT_FILE");
  }

  static testing::TestAuthority* authority_;
};
testing::TestAuthority* RtmpsSession::authority_ = nullptr;

TEST_F(RtmpsSession, AVerifiedServerTakesTheStreamWithSniForNamesOnly) {
  struct Case {
    std::string host;
    std::string bind;
    std::string sni;
  };
  // An address is both bound and dialled as written and expects an empty SNI. "localhost" binds
  // the fake to the first address it resolves to and expects "localhost" as SNI.
  for (const Case& k : {Case{"127.0.0.1", "127.0.0.1", ""}, Case{"localhost", first_address("localhost"), "localhost"}}) {
    SCOPED_TRACE(k.host);
    FakeScript script;
    script.ping_when_live = true;
    RtmpFake fake({script}, FakeTls{authority_->cert_file(), authority_->key_file()}, k.bind);
    start(target_at(fake.port(), true, k.host));
    // If the output never goes live, the first status message is printed with the failure.
    ASSERT_TRUE(saw_state(OutputState::vade)) << (statuses().empty() ? "" : statuses()[0].message);
    push(key_frame(0, test::bytes_of({1, 2, 3})));
    // At least two media messages and one user control message must reach the fake before the
    // session is stopped.
    ASSERT_TRUE(fake.wait_for([](const auto& cs) {
      return media(cs[0]).size() >= 2 && !of_type(cs[0], rtmp_type::user_control).empty();
    })) << "the frame went out and the ping was answered over TLS";
    stop();
    ASSERT_TRUE(fake.wait_for([](const auto& cs) { return cs[0].ended; }));
    const FakeConnection c = fake.connections()[0];
    EXPECT_EQ(c.sni, k.sni);
    EXPECT_EQ(command_names(c).back(), "deleteStream");
    EXPECT_EQ(of_type(c, rtmp_type::command)[0].values.at(2).properties.at(3).value,
              str("rtmps://" + k.host + ":" + std::to_string(fake.port()) + "/live"));
    EXPECT_EQ(status().state, OutputState::stopped);
    // Clearing the recorded statuses under the fixture's lock lets the next case's saw_state and
    // statuses()[0] see only its own session.
    std::lock_guard lock(mutex_);
    statuses_.clear();
  }
}

// Each case expects the TLS verify failure to be reported as "certificate verify failed: "
// followed by OpenSSL's own text for the error code.
TEST_F(RtmpsSession, ACertificateThatDoesNotFitIsRefusedWithOpenSslsReason) {
  struct Case {
    const char* what;
    std::string host;
    bool stray;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"signed for another address", "127.0.0.2", false,
       std::string("certificate verify failed: ") + X509_verify_cert_error_string(X509_V_ERR_IP_ADDRESS_MISMATCH)},
      {"signed by nobody trusted", "127.0.0.1", true,
       std::string("certificate verify failed: ") +
           X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const FakeTls files = k.stray ? FakeTls{authority_->stray_cert_file(), authority_->stray_key_file()}
                                  : FakeTls{authority_->cert_file(), authority_->key_file()};
    RtmpFake fake({FakeScript{}}, files, k.host);
    start(target_at(fake.port(), true, k.host));
    // A refused certificate counts as a failure worth retrying, so the output moves to
    // reconnecting rather than stopping.
    ASSERT_TRUE(saw_state(OutputState::reconnecting));
    const OutputStatus first = statuses().at(0);
    EXPECT_EQ(first.message, k.message);
    // The wait begins just after the status is written.
    ASSERT_TRUE(waited(1));
    // The first wait before a retry is expected to be 1ms, the delay the fixture gives an ordinary
    // failure.
    EXPECT_EQ(waits().at(0), 1ms) << "an ordinary failure";
    stop();
    // Verification fails during the handshake, so the fake records no RTMP message at all.
    EXPECT_TRUE(fake.connections().at(0).messages.empty()) << "nothing reached the server";
    std::lock_guard lock(mutex_);
    statuses_.clear();
    // Both the statuses and the recorded waits are cleared, so the next case's statuses().at(0)
    // and waits().at(0) are its own.
    waits_.clear();
  }
}

// rtmp_dns_name_ok refuses an empty name, empty labels, a hyphen at either end of a label, spaces,
// percent signs and non-ASCII bytes. It accepts underscores and a trailing dot.
TEST(RtmpTlsServerName, TakesDnsNamesOnly) {
  struct Case {
    const char* host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a.rtmp.example.com", true}, {"live_2.example", true}, {"example.com.", true},
      {"", false},                  {".", false},             {"a..b", false},
      {"-a.example", false},        {"a-.example", false},    {"ex ample.com", false},
      {"ex%41mple.com", false},     {"caf\xC3\xA9.fr", false},
      {"127.0.0.1", true},  // all-digit labels pass as a name; addresses never reach this check
  };
  for (const Case& k : cases) EXPECT_EQ(rtmp_dns_name_ok(k.host), k.ok) << k.host;
  // A 63-character label passes, and one of 64 characters is refused.
  EXPECT_TRUE(rtmp_dns_name_ok(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(rtmp_dns_name_ok(std::string(64, 'a') + ".com"));
  // The three inserts yield 253 characters in labels of 60, 59, 59 and 72 characters, and the name
  // is refused.
  EXPECT_FALSE(rtmp_dns_name_ok(std::string(250, 'a').insert(60, ".").insert(120, ".").insert(180, ".")));
}

}  // namespace
}  // namespace vade::video
