# Tariff files (TOML, read with toml++) and fee charts, shared by qztctl and
# the tests; other tools may link it too.
find_package(tomlplusplus REQUIRED)
add_library(qzt_tools_tariff STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tariff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tariff_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tariff_explain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fee_chart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fee_quote.cpp
)
target_include_directories(qzt_tools_tariff PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qzt_tools_tariff PUBLIC qzt_tools_layout qztsdk PRIVATE tomlplusplus::tomlplusplus)
