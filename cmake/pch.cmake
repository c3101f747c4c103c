# Heavy headers that most translation units pull in are precompiled once per target.
function(nq_use_pch target)
  target_precompile_headers(${target} PRIVATE
    <string> <string_view> <vector> <map> <memory> <optional> <functional> <variant>
    <nlohmann/json.hpp> <fmt/format.h>)
endfunction()

function(nq_use_boost_pch target)
  target_precompile_headers(${target} PRIVATE
    <string> <vector> <memory> <functional>
    <boost/asio.hpp> <boost/beast.hpp> <nlohmann/json.hpp> <fmt/format.h>)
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
