# Heavy headers that most translation units pull in are precompiled once for the
# whole build: targets reuse the header of a small object library instead of
# each writing a copy of its own (they are a few hundred MB apiece).
set(NQ_PCH_STUB "${CMAKE_CURRENT_LIST_DIR}/pch_stub.cc")

add_library(nq_pch_common OBJECT ${NQ_PCH_STUB})
target_link_libraries(nq_pch_common PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(nq_pch_common PRIVATE
  <string> <string_view> <vector> <map> <memory> <optional> <functional> <variant>
  <nlohmann/json.hpp> <fmt/format.h>)

add_library(nq_pch_boost OBJECT ${NQ_PCH_STUB})
target_link_libraries(nq_pch_boost PRIVATE nlohmann_json::nlohmann_json fmt::fmt Boost::headers)
target_precompile_headers(nq_pch_boost PRIVATE
  <string> <vector> <memory> <functional>
  <boost/asio.hpp> <boost/beast.hpp> <nlohmann/json.hpp> <fmt/format.h>)

function(nq_use_pch target)
  target_precompile_headers(${target} REUSE_FROM nq_pch_common)
endfunction()

function(nq_use_boost_pch target)
  target_precompile_headers(${target} REUSE_FROM nq_pch_boost)
endfunction()

# The data-layer tests: the entities most of them use are parsed once per target.
function(nq_use_data_pch target)
  set(gen "${CMAKE_BINARY_DIR}/gen/data/gen")
  target_precompile_headers(${target} PRIVATE
    <string> <string_view> <vector> <map> <memory> <optional> <functional> <variant>
    <nlohmann/json.hpp> <fmt/format.h> <gtest/gtest.h>
    "${gen}/community_graph_schema.h" "${gen}/graph_node.h" "${gen}/graph_edge.h"
    "${gen}/insight.h" "${gen}/user.h" "${gen}/tenant.h")
  set_target_properties(${target} PROPERTIES JOB_POOL_COMPILE nq_heavy)
endfunction()
