# The Debian package of tolvi and cpuidfs, with their man pages and
# cpuidfs.service (installed, not enabled: the package has no maintainer
# scripts).  Built by `cmake --build BUILD --target package`, or
# `cpack --config BUILD/CPackConfig.cmake`, into BUILD/tolvi_VERSION_ARCH.deb.
# packaging/check-deb installs it on a fresh Debian and runs it there.

# What Debian's policy asks of every package: the copyright file (DEP-5),
# and, the package being native, its changelog compressed.  The lintian
# overrides file lists the warnings kept, each with its reason.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright
	DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(changelog_gz ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
	COMMAND gzip -9n -c ${CMAKE_CURRENT_LIST_DIR}/changelog > ${changelog_gz}
	DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
	COMMENT "Compressing the package's changelog")
add_custom_target(changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
	DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tolvi)

set(TOLVI_PACKAGE_MAINTAINER "tolvi maintainers <tolvi@example.org>"
	CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOLVI_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOLVI_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary is the first line of the Description field; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tolvi lists every CPUID leaf and sub-leaf that one logical x86 processor
answers, each result register in hexadecimal and as four characters, through
the kernel's per-processor device /dev/cpu/N/cpuid.  It probes all 65,536
leaf ranges and walks each leaf's sub-leaves by that leaf's own rule.
.
cpuidfs serves the same device files from user space, through FUSE, on
kernels built without the cpuid driver: live from this machine's
processors, or replaying a recorded CPUID dump.  Its systemd unit,
cpuidfs.service, is installed but not enabled.")
# libc6, libstdc++6, libgcc-s1 and libfuse3-3 come from the binaries
# (dpkg-shlibdeps, from dpkg-dev); fuse3 is the FUSE setup itself
# (fusermount3, /etc/fuse.conf), which no library link shows.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS fuse3)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
