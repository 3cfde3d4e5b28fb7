/*
 * Checks how the caller's identity is read from a request and how it is put on an outgoing one.
 * The first test builds requests through requestWith, runs extractAuth on them and compares the
 * fields and the cache key. The other two feed hand-made requestAuth values to applyRequestAuth
 * and look at the headers and basic auth it leaves on the outbound request. In dev mode the result
 * is basic auth chosen by target, otherwise it is identity headers, and those only when there is a
 * login.
 */
#include "plugin/resources.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace plugin {
namespace {

// Attaches a plugin context only when a user is given, so std::nullopt yields a request with no
// plugin context at all, not one with an empty user.
host::request requestWith(std::optional<host::user> user, host::headerMap headers) {
  host::request req;
  req.method = "GET";
  req.path = "/v2/search";
  req.headers = std::move(headers);
  if (user) {
    auto pc = std::make_shared<host::pluginContext>();
    pc->user = *user;
    // withPlugin returns the extended context, so the result has to be stored back or the user
    // would be lost.
    req.ctx = req.ctx.withPlugin(pc);
  }
  return req;
}

TEST(extractAuth, ReadsUserAndFirstHeaderValues) {
  struct testCase {
    const char* name;
    std::optional<host::user> user;
    host::headerMap headers;
    requestAuth want;
    // The expected cache key is the bare login. It stays empty when only a display name is known,
    // as in the third case.
    std::string key;
  };
  // In the second case the login "ann" becomes externalID, and of the two idp values "saml" and
  // "oidc" the first is kept.
  const testCase cases[] = {
      {"no plugin context, no headers", std::nullopt, {}, {}, ""},
      {"user and both headers, idp given twice",
       host::user{"ann", "Ann A", "ann@x", "Editor"},
       {{"X-Gate-Idp-Type", {"saml", "oidc"}}, {"X-Grafana-User-Id", {"42"}}},
       {"ann", "Ann A", "42", "Editor", "saml"},
       "ann"},
      {"name without login",
       host::user{"", "Ann A", "", "Viewer"},
       {},
       {"", "Ann A", "", "Viewer", ""},
       ""},
      {"the login _dev is a login like any other",
       host::user{"_dev", "", "", "Viewer"},
       {},
       {"_dev", "", "", "Viewer", ""},
       "_dev"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    requestAuth got = extractAuth(requestWith(tc.user, tc.headers));
    EXPECT_EQ(got.externalID, tc.want.externalID);
    EXPECT_EQ(got.displayName, tc.want.displayName);
    EXPECT_EQ(got.grafanaID, tc.want.grafanaID);
    EXPECT_EQ(got.grafanaRole, tc.want.grafanaRole);
    EXPECT_EQ(got.idpType, tc.want.idpType);
    EXPECT_EQ(authCacheKey(got), tc.key);
  }
}

TEST(applyRequestAuth, ForwardsIdentityOrBasicAuthByMode) {
  devConfig normal;
  devConfig dev;
  dev.DevMode = true;
  dev.LumenoUser = "lu";
  dev.DevGrafanaUser = "gu";
  dev.DevGrafanaPassword = "gp";  // LumenoPassword stays empty: still sent

  const requestAuth full{"ann", "Ann A", "42", "Editor", "saml"};
  const requestAuth noGrafanaID{"ann", "", "", "", ""};
  // Everything but the login is filled in, which shows that the login alone decides whether
  // identity headers go out.
  const requestAuth anonymous{"", "Ann A", "42", "Viewer", "saml"};

  struct testCase {
    const char* name;
    // A reference to one of the two configs above, which therefore must outlive the table.
    const devConfig& cfg;
    requestAuth auth;
    authTarget target;
    std::optional<host::basicAuth> wantAuth;
    host::headerMap wantHeaders;
  };
  const testCase cases[] = {
      {"dev mode to Grafana", dev, full, authTarget::grafana, host::basicAuth{"gu", "gp"}, {}},
      {"dev mode to analytics, empty password",
       dev,
       full,
       authTarget::lumeno,
       host::basicAuth{"lu", ""},
       {}},
      {"dev mode without a login",
       dev,
       anonymous,
       authTarget::lumeno,
       host::basicAuth{"lu", ""},
       {}},
      {"login to Grafana",
       normal,
       full,
       authTarget::grafana,
       std::nullopt,
       {{"X-Gate-External-Id", {"ann"}},
        {"X-Gate-Display-Name", {"Ann A"}},
        {"X-Grafana-User-Id", {"42"}},
        {"X-Gate-Grafana-Role", {"Editor"}},
        {"X-Gate-Idp-Type", {"saml"}}}},
      {"login to analytics: never the Grafana id",
       normal,
       full,
       authTarget::lumeno,
       std::nullopt,
       {{"X-Gate-External-Id", {"ann"}},
        {"X-Gate-Display-Name", {"Ann A"}},
        {"X-Gate-Grafana-Role", {"Editor"}},
        {"X-Gate-Idp-Type", {"saml"}}}},
      {"login to Grafana without a Grafana id: empty values still sent",
       normal,
       noGrafanaID,
       authTarget::grafana,
       std::nullopt,
       {{"X-Gate-External-Id", {"ann"}},
        {"X-Gate-Display-Name", {""}},
        {"X-Gate-Grafana-Role", {""}},
        {"X-Gate-Idp-Type", {""}}}},
      {"no login: no identity at all", normal, anonymous, authTarget::grafana, std::nullopt, {}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    host::outboundRequest req;
    applyRequestAuth(req, tc.cfg, tc.auth, tc.target);
    // The maps are compared whole, so an additional header fails the case just as a missing one
    // does.
    EXPECT_EQ(req.headers, tc.wantHeaders);
    // This has to be an ASSERT, because the lines below dereference req.auth.
    ASSERT_EQ(req.auth.has_value(), tc.wantAuth.has_value());
    if (tc.wantAuth) {
      EXPECT_EQ(req.auth->user, tc.wantAuth->user);
      EXPECT_EQ(req.auth->password, tc.wantAuth->password);
    }
  }
}

TEST(applyRequestAuth, ReplacesEarlierValues) {
  host::outboundRequest req;
  // Two values are set beforehand so that appending would show: the result must be "ann" alone,
  // while the unrelated Accept header stays.
  req.headers["X-Gate-External-Id"] = {"mallory", "eve"};
  req.headers["Accept"] = {"application/json"};
  applyRequestAuth(req, devConfig{}, requestAuth{"ann", "", "", "", ""}, authTarget::lumeno);
  EXPECT_EQ(req.headers["X-Gate-External-Id"], std::vector<std::string>{"ann"});
  EXPECT_EQ(req.headers["Accept"], std::vector<std::string>{"application/json"});
}

}  // namespace
}  // namespace plugin
