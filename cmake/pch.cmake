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
