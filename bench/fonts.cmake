# The window's font: build time and atlas size with this machine's faces
# (run by scripts/bench.sh; prints figures): bench_fonts [rounds]
add_executable(bench_fonts "${CMAKE_CURRENT_LIST_DIR}/FontAtlasBench.cpp")
target_link_libraries(bench_fonts PRIVATE tessun_app)
target_link_options(bench_fonts PRIVATE -municode)
