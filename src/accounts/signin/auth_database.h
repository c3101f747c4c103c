// The database the authentication guard reads sessions from. Set once at
// start-up (registering the sign-in routes sets it too); read per request.
// Setting it installs the hooks that keep cached sessions in step with writes
// to its user and tenant rows (WatchSessionRows).
#pragma once

#include <memory>

namespace nq::data {
class Client;
}

namespace nq::accounts {

void SetAuthDatabase(const data::Client& db);
// Null before SetAuthDatabase.
std::shared_ptr<const data::Client> AuthDatabase();

}  // namespace nq::accounts
