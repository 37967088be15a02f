/*
 * Takes one session through planting, renewal and end, and checks the store from outside by
 * calling Start again with each cookie. Each request has a Context of its own, and Finish follows
 * Start wherever the session was changed. Whether an id is still stored is read from fresh(): true
 * means Start did not find it.
 */
#pragma once
// One check for every session store: a renewed session leaves its old id nowhere in the store,
// an ended one its own id.

#include <gtest/gtest.h>

#include <string>

#include "http/session.h"

namespace vireon::testing {

// A failed ASSERT returns from this function only; the caller's test body goes on.
inline void ExpectRenewAndDestroyReachTheStore(http::SessionManager& m) {
  auto with_cookie = [](const std::string& sid) {
    http::Context c;
    c.request.headers.emplace("Cookie", "vireon_uid=" + sid);
    return c;
  };
  http::Context plant;
  auto planted = m.Start(plant);
  ASSERT_TRUE(planted.ok());
  planted->Set("user", "mallory");
  ASSERT_TRUE(m.Finish(plant, *planted).ok());
  const std::string old_id = planted->id();

  http::Context login = with_cookie(old_id);
  auto s = m.Start(login);
  ASSERT_TRUE(s.ok());
  // Without this, a store that had lost the planted session would also pass the check on the old
  // id below.
  ASSERT_FALSE(s->fresh());
  s->Renew();
  s->Set("user", "alice");
  ASSERT_TRUE(m.Finish(login, *s).ok());
  const std::string new_id = s->id();
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(login.response.Header("Set-Cookie"),
            "vireon_uid=" + new_id + "; Path=/; HttpOnly; SameSite=Lax");
  http::Context by_old = with_cookie(old_id);
  auto old_session = m.Start(by_old);
  ASSERT_TRUE(old_session.ok());
  EXPECT_TRUE(old_session->fresh()) << "the old id is gone from the store";
  http::Context by_new = with_cookie(new_id);
  auto renewed = m.Start(by_new);
  ASSERT_TRUE(renewed.ok());
  // Set after Renew, so it must have been saved under the new id.
  EXPECT_EQ(renewed->Get("user"), "alice");

  renewed->Destroy();
  ASSERT_TRUE(m.Finish(by_new, *renewed).ok());
  EXPECT_EQ(by_new.response.Header("Set-Cookie"),
            "vireon_uid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  http::Context after = with_cookie(new_id);
  auto ended = m.Start(after);
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->fresh()) << "an ended session is gone from the store";
  EXPECT_EQ(ended->Get("user"), std::nullopt);
}

}  // namespace vireon::testing
