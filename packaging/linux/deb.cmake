# The Debian package, made by scripts/package-linux.sh: what `cmake --install` installs (the
# program, its desktop entry and icons) plus the documents Debian asks of every package.
set(ZORVELL_PACKAGE_MAINTAINER "Ostrika <zorvell@example.org>"
  CACHE STRING "The Debian package's maintainer")

set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/zorvell)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${doc_dir})
# A native package's changelog: one entry for this version, dated by SOURCE_DATE_EPOCH when set
# (the script passes the last commit's date), gzipped without a name or time stamp.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
file(WRITE ${changelog} "zorvell (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n -- ${ZORVELL_PACKAGE_MAINTAINER}  ${changelog_date}\n")
execute_process(COMMAND gzip -9n -c ${changelog} OUTPUT_FILE ${changelog}.gz
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${changelog}.gz DESTINATION ${doc_dir})
# The manual page, gzipped the same way.
execute_process(COMMAND gzip -9n -c ${CMAKE_CURRENT_LIST_DIR}/zorvell.1
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/zorvell.1.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zorvell.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvell)
set(CPACK_PACKAGE_VENDOR Ostrika)
set(CPACK_PACKAGE_CONTACT ${ZORVELL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch downloader for online videos (yt-dlp and FFmpeg)")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Ostrika视频批量下载工具 downloads many online videos in one batch: paste or\n"
  "import links, choose the quality, and it fetches them a few at a time through\n"
  "yt-dlp, merging video and audio with FFmpeg. Failed downloads can be retried;\n"
  "the task list and the settings are kept in the user's data folder.\n"
  "The interface is in Chinese.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # zorvell_{version}_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ZORVELL_MAKER_URL})
# Depends: the shared libraries the program links, found by dpkg-shlibdeps, and Qt's platform
# plugins, which Qt loads at run time (no window without them).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-qpa-plugins)
# The program starts and says what is missing without these.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "yt-dlp, ffmpeg, aria2, fonts-noto-cjk, qt6-translations-l10n")
set(CPACK_STRIP_FILES ON)
# cpack packs the program as built: scripts/package-linux.sh builds it alone, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
