# Sources that cannot share a unit with their neighbours: they define helpers
# in an anonymous namespace (or test helpers) under the same names as another
# source of their target, or (builtin_actions.cc) a definition that a test
# binary replaces with its own, which only works while it is an object file of
# its own in the library. Each is compiled on its own.
function(nq_unity_exclude target)
  get_target_property(dir ${target} SOURCE_DIR)
  set(files)
  foreach(f ${ARGN})
    list(APPEND files ${PROJECT_SOURCE_DIR}/${f})
  endforeach()
  set_source_files_properties(${files} TARGET_DIRECTORY ${target}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

function(nq_unity_exclusions)
  set(list
    nq_accounts src/accounts/signin/session_cache_hooks.cc
    nq_api_accounts src/api/signin/login_routes.cc
    nq_api_accounts src/api/org/org_routes.cc
    nq_api_accounts src/api/org/org_settings.cc
    nq_webauthn src/accounts/webauthn/auth_data.cc
    nq_acme src/acme/ec_key.cc
    nq_automation src/automation/builtin_actions.cc
    e2e_tests tests/e2e/serve_e2e_test.cc
    e2e_tests tests/e2e/community_schemas_e2e_test.cc
    driver_tests tests/data_driver/logging_driver_test.cc
    driver_tests tests/data_driver/postgres_test.cc
    driver_tests tests/data_driver/sqlite_test.cc
    http_tests tests/http/route_table_test.cc
    http_tests tests/http/routing_test.cc)
  while(list)
    list(POP_FRONT list target file)
    if(TARGET ${target})
      nq_unity_exclude(${target} ${file})
    endif()
  endwhile()
endfunction()
