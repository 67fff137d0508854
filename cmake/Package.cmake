# The installed layout (`cmake --install`) and the Debian package (`cpack -G DEB`, `make deb`).
#
#   <prefix>/lib/quorvaneai/quorvaneai   the executable; its folder is the tools folder
#   <prefix>/lib/quorvaneai/rg           the search tool, first on the agent's PATH
#   <prefix>/bin/quorvaneai              relative symlink to the executable
#   <prefix>/share/quorvaneai/local-mcp  the resource folder of local MCP servers
#   <prefix>/share/applications, <prefix>/share/icons/hicolor
#
# The program finds its tools folder from /proc/self/exe, which the kernel gives with every
# symlink resolved, so a start through <prefix>/bin/quorvaneai still sees <prefix>/lib/quorvaneai.
# `rg` is a relative symlink to Debian's ripgrep (a dependency of the package), so the folder
# beside the executable holds it without a second copy of the binary.

set(QVX_APP_DIR lib/quorvaneai)
# `cmake --install` and cpack install what has been built, without building the whole tree
# (tests and benchmarks) first; `make deb` builds the installed targets.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS quorvaneai RUNTIME DESTINATION ${QVX_APP_DIR})
# Under /usr (the package; cpack installs below a staging folder ending in /usr) the rg link
# is relative; under any other prefix it names /usr/bin/rg itself.
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(rg /usr/bin/rg)
  if(root MATCHES \"/usr/?$\")
    set(rg ../../bin/rg)
  endif()
  file(MAKE_DIRECTORY \"\${root}/bin\" \"\${root}/${QVX_APP_DIR}\")
  file(CREATE_LINK ../${QVX_APP_DIR}/quorvaneai \"\${root}/bin/quorvaneai\" SYMBOLIC)
  file(CREATE_LINK \${rg} \"\${root}/${QVX_APP_DIR}/rg\" SYMBOLIC)
  message(STATUS \"Installing: \${root}/bin/quorvaneai -> ../${QVX_APP_DIR}/quorvaneai\")
  message(STATUS \"Installing: \${root}/${QVX_APP_DIR}/rg -> \${rg}\")")
install(DIRECTORY DESTINATION share/quorvaneai/local-mcp)

install(FILES ${CMAKE_SOURCE_DIR}/share/applications/ai.quorvane.desktop.desktop
  DESTINATION share/applications)
foreach(size 32x32 128x128 256x256)
  install(FILES ${CMAKE_SOURCE_DIR}/share/icons/${size}.png
    DESTINATION share/icons/hicolor/${size}/apps RENAME quorvaneai.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/share/icons/128x128@2x.png
  DESTINATION share/icons/hicolor/128x128@2/apps RENAME quorvaneai.png)

# The manual page and Debian's documentation files (copyright notice, changelog); the
# compressed ones carry no time stamp, so two builds of one version give the same bytes.
set(qvx_doc ${CMAKE_BINARY_DIR}/package/doc)
set(qvx_doc_outputs)
foreach(name changelog quorvaneai.1)
  add_custom_command(OUTPUT ${qvx_doc}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${qvx_doc}
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/${name} > ${qvx_doc}/${name}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${name})
  list(APPEND qvx_doc_outputs ${qvx_doc}/${name}.gz)
endforeach()
add_custom_target(qvx_package_doc ALL DEPENDS ${qvx_doc_outputs})
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog qvx_newest LIMIT_COUNT 1)
if(NOT qvx_newest MATCHES "^quorvaneai \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog has no entry for version ${PROJECT_VERSION} on top")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${qvx_doc}/changelog.gz
  DESTINATION share/doc/quorvaneai)
install(FILES ${qvx_doc}/quorvaneai.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvaneai)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tessaly AI")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop host of the Tessaly AI service")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(QVX_DEB_MAINTAINER "Tessaly AI desktop team <desktop@tessaly.ai>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QVX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The extended description; dpkg's first line is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "One window showing the Tessaly AI web page, with a native host around it that
gives the service's agent, and the user, hands on the local machine: project
folders and their files, terminals, the Node.js and Python runtimes the agent
needs, a local bridge service on 127.0.0.1 and the chat history in SQLite.
The quorvane:// links of the web site open the running window.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the linked libraries: the search tool of the tools folder, and the Mesa drivers
# WebKitGTK draws with (only a recommendation of WebKitGTK itself).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ripgrep, libgl1-mesa-dri")
# Programs the agent and the environment manager start when the user asks for them: SSH
# terminals, Python and Node.js runtimes (the application can also download its own); and a
# font with Chinese glyphs, without which the page's texts show as boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client, python3, nodejs, npm, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
