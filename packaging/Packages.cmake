# Read at the end of the top folder (see CMakeLists.txt here), when every
# target of the build is known: the optional parts, then the packages.

include(GNUInstallDirs)
set(SNIPWISE_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Folder, relative to the prefix, of the service's systemd unit")

set(snipwise_components snipwise)

if(TARGET snipwise-service)
  set_target_properties(snipwise-service PROPERTIES INSTALL_RPATH "")
  install(TARGETS snipwise-service RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT service)
  if(EXISTS "${PROJECT_SOURCE_DIR}/service/snipwise-service.service")
    install(FILES "${PROJECT_SOURCE_DIR}/service/snipwise-service.service"
      DESTINATION "${SNIPWISE_SYSTEMD_UNITDIR}" COMPONENT service)
  endif()
  snipwise_install_docs(service snipwise-service snipwise-service.1)
  list(APPEND snipwise_components service)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME snipwise)
set(CPACK_PACKAGE_VENDOR "The Snipwise developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${SNIPWISE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://snipwise.example/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${snipwise_components})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SNIPWISE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_SNIPWISE_PACKAGE_NAME snipwise)
set(CPACK_DEBIAN_SNIPWISE_PACKAGE_SECTION net)
# Links and the banner's address open through xdg-open; https banners need the CA list.
# Qt's Wayland platform lets the program run as a native client of a Wayland
# desktop (GNOME's and KDE Plasma's default); without it Qt runs it on XWayland.
set(CPACK_DEBIAN_SNIPWISE_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_SNIPWISE_PACKAGE_RECOMMENDS "ca-certificates, qt6-wayland")
set(CPACK_COMPONENT_SNIPWISE_DESCRIPTION "branded desktop URL shortener
Snipwise turns a long URL into a short one through a URL-shortening
service: type or paste a URL, press Shorten URL, then open the short
link in the browser or copy it to the clipboard.
.
Every copy shows its distributor's brand (window title, banner picture
and banner link) from an encrypted brand file beside the program. The
package also holds snipwise-brand, the tool that makes and checks brand
files.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME snipwise-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION web)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "URL-shortening service for Snipwise
snipwise-service is the HTTP service that Snipwise copies send their long
URLs to. It hands out short URLs and redirects them to the long ones,
keeping them in SQLite on one machine or in PostgreSQL for several.
.
The package holds the service and its systemd unit.")

set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
include(CPack)
