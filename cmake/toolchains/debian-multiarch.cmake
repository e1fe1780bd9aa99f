# Shared by the toolchain files beside it: a Debian cross compiler for
# CARDREADER_TRIPLET and that architecture's multiarch libraries under /usr
# (dpkg --add-architecture), the tests run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${CARDREADER_TRIPLET})

# The unversioned name where the release has it, else its newest version.
foreach(language C CXX)
  if(language STREQUAL C)
    set(tool gcc)
  else()
    set(tool g++)
  endif()
  find_program(CARDREADER_CROSS_${language} NAMES ${CARDREADER_TRIPLET}-${tool})
  if(NOT CARDREADER_CROSS_${language})
    file(GLOB versioned /usr/bin/${CARDREADER_TRIPLET}-${tool}-[0-9]*)
    list(SORT versioned COMPARE NATURAL ORDER DESCENDING)
    list(GET versioned 0 CARDREADER_CROSS_${language})
  endif()
  set(CMAKE_${language}_COMPILER ${CARDREADER_CROSS_${language}})
endforeach()

# The target's libraries, headers and CMake packages live beside this
# machine's own in /usr, told apart by the triplet; its programs (moc, the
# emulator) are this machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${CARDREADER_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CARDREADER_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

find_program(CARDREADER_CROSS_EMULATOR NAMES qemu-${CARDREADER_QEMU} qemu-${CARDREADER_QEMU}-static)
if(CARDREADER_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CARDREADER_CROSS_EMULATOR})
endif()
