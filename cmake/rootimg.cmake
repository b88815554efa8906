# The root image, build/root.img, which build/kernel preloads by default: a
# small UFS2 tree whose owners and modes usr/root.mtree gives, with the
# programs of usr/: init in /sbin, the tests in /usr/tests (none without the
# cross tools), and the loadable kernel files in /boot/kernel.
find_program(MAKEFS makefs PATHS /usr/sbin /sbin)
if(MAKEFS)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/root.img
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkroot.py ${CMAKE_BINARY_DIR}/root.img ${CMAKE_SOURCE_DIR}/usr/root.mtree ${usr_sbin} ${kmod_placed} ${usr_files}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkroot.py ${CMAKE_SOURCE_DIR}/usr/root.mtree ${usr_sbin_files} ${kmod_files} ${usr_files}
    BYPRODUCTS ${CMAKE_BINARY_DIR}/usr/data/ufs1.img
    COMMENT "Root image build/root.img")
  add_custom_target(root_image ALL DEPENDS ${CMAKE_BINARY_DIR}/root.img)
else()
  message(STATUS "makefs missing (tools/install-deps.sh): no root image")
endif()
