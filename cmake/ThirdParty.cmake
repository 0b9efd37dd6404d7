# Third-party libraries, all from Debian packages. Sources of Debian source
# packages are unpacked into .deps/ by scripts/setup.sh; their code is built
# as SYSTEM so that our warning flags do not apply to it.

set(TESSUN_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps" CACHE PATH "Unpacked third-party source packages")
foreach(_dep imgui kissfft cpp-httplib)
    if(NOT EXISTS "${TESSUN_DEPS_DIR}/${_dep}")
        message(FATAL_ERROR "${TESSUN_DEPS_DIR}/${_dep} is missing: run scripts/setup.sh first")
    endif()
endforeach()

# nlohmann json: expose only its own folder to the cross compiler, never the
# host's whole include directory.
set(_nlohmann_src /usr/include/nlohmann)
if(NOT EXISTS "${_nlohmann_src}/json.hpp")
    message(FATAL_ERROR "nlohmann json not found at ${_nlohmann_src} (package nlohmann-json3-dev)")
endif()
set(_nlohmann_inc "${CMAKE_BINARY_DIR}/third_party/nlohmann-include")
file(MAKE_DIRECTORY "${_nlohmann_inc}")
if(NOT EXISTS "${_nlohmann_inc}/nlohmann")
    file(CREATE_LINK "${_nlohmann_src}" "${_nlohmann_inc}/nlohmann" SYMBOLIC)
endif()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE "${_nlohmann_inc}")

# kissfft, float build.
set(_kiss "${TESSUN_DEPS_DIR}/kissfft")
add_library(kissfft STATIC "${_kiss}/kiss_fft.c" "${_kiss}/kiss_fftr.c")
target_include_directories(kissfft SYSTEM PUBLIC "${_kiss}")
target_compile_definitions(kissfft PUBLIC kiss_fft_scalar=float)
target_compile_options(kissfft PRIVATE -w)

# cpp-httplib (header only).
add_library(httplib INTERFACE)
target_include_directories(httplib SYSTEM INTERFACE "${TESSUN_DEPS_DIR}/cpp-httplib")
target_link_libraries(httplib INTERFACE ws2_32 crypt32)

# Dear ImGui with its Win32 and Direct3D 11 backends.
set(_imgui "${TESSUN_DEPS_DIR}/imgui")
add_library(imgui STATIC
    "${_imgui}/imgui.cpp" "${_imgui}/imgui_draw.cpp" "${_imgui}/imgui_tables.cpp"
    "${_imgui}/imgui_widgets.cpp"
    "${_imgui}/backends/imgui_impl_win32.cpp" "${_imgui}/backends/imgui_impl_dx11.cpp")
target_include_directories(imgui SYSTEM PUBLIC "${_imgui}" "${_imgui}/backends")
target_compile_options(imgui PRIVATE -w)
target_link_libraries(imgui PUBLIC d3d11 dxgi d3dcompiler dwmapi gdi32 imm32)

# GoogleTest and GoogleMock, built from the sources of the Debian package.
set(_gtest_src /usr/src/googletest)
if(NOT EXISTS "${_gtest_src}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources not found at ${_gtest_src} (package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory("${_gtest_src}" "${CMAKE_BINARY_DIR}/third_party/googletest" EXCLUDE_FROM_ALL SYSTEM)
foreach(_t gtest gtest_main gmock gmock_main)
    if(TARGET ${_t})
        target_compile_options(${_t} PRIVATE -w)
    endif()
endforeach()
if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gmock ALIAS gmock)
endif()
