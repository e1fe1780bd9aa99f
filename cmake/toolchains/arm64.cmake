# Debian arm64 (aarch64) with the multiarch packages scripts/cross installs:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake ...
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CARDREADER_TRIPLET aarch64-linux-gnu)
set(CARDREADER_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
