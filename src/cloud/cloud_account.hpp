#pragma once
// The signed-in cloud user and printer registration: the account calls of
// the cloud service and the session kept in the configuration record.
#include <functional>
#include <string>

#include "cloud/cloud_config.hpp"
#include "cloud/http_client.hpp"
#include "codec/error.hpp"
#include "codec/json.hpp"
#include "codec/timestamp.hpp"

namespace rh::cloud {

// Registers one local printer and stores the code the cloud assigns to it.
// On success the link is on and `startPolling` has been called (it must make
// sure one loop runs; a second call may not start a second loop).
Result<std::string> registerPrinterToCloud(CloudConfigStore& store, HttpClient& client, const std::string& printerName,
                                           const std::function<void()>& startPolling);

// Signs in; on success the cloud's whole reply. The HTTP status is not looked
// at: only "success": true counts.
Result<json::Map> performLogin(CloudConfigStore& store, HttpClient& client, const std::string& email,
                               const std::string& password);

// Creates an account; signs nobody in.
Result<json::Map> performSignup(CloudConfigStore& store, HttpClient& client, const std::string& fullName,
                                const std::string& email, const std::string& password);

// Replaces the session with the one a sign-in reply describes and saves the
// file; the result is the save's.
Error saveUserSession(CloudConfigStore& store, const json::Map& loginResult);

// True while a session exists and has not expired at `now` (an expiry equal
// to `now` is still valid); an expired session is cleared.
bool isUserLoggedIn(CloudConfigStore& store, const Timestamp& now);
bool isUserLoggedIn(CloudConfigStore& store);

// Local sign-out: no session, no printers, link off, file saved (a failed
// save is not reported).
void clearUserSession(CloudConfigStore& store);

// The session token of the signed-in user, sent as a bearer credential on
// every cloud call made for that user; empty when nobody is signed in.
std::string signedInToken(const CloudConfigStore& store);

// Ends the signed-in user's session at the cloud, so the token is of no use
// to anyone who kept a copy. A failure is not reported: local sign-out goes
// on regardless.
void endCloudSession(CloudConfigStore& store, HttpClient& client);

// The user ID of a sign-in reply: a number truncated toward zero, or the
// leading decimal integer of a string; 0 otherwise.
std::int64_t userIdFrom(const json::Map& loginResult);

}  // namespace rh::cloud
