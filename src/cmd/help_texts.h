// Long help texts and examples of the commands.
#pragma once

namespace nq::cmd::help {

// The extern gives these constants external linkage. A const at namespace scope is otherwise
// private to its source file, so help_texts.cc has to include this header for other files to link.
extern const char* const kRootLong;
extern const char* const kResetAdminLong;
extern const char* const kResetAdminExample;
extern const char* const kUpdateLong;
extern const char* const kUpdateExample;
extern const char* const kBrokerLong;
extern const char* const kBrokerBootstrapLong;
extern const char* const kBrokerBootstrapExample;
extern const char* const kSeedPlatformConfigLong;
extern const char* const kSeedPlatformConfigExample;
extern const char* const kMigrateDBLong;
extern const char* const kEnterpriseLong;
extern const char* const kTestingLong;

}  // namespace nq::cmd::help
