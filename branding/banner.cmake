# The banner: file-name rules, download, GIF and JPEG pictures (QtGui only).
target_sources(snipwise_branding PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/BannerErrors.h
  ${CMAKE_CURRENT_LIST_DIR}/BannerLimits.h
  ${CMAKE_CURRENT_LIST_DIR}/BannerNames.h
  ${CMAKE_CURRENT_LIST_DIR}/BannerNames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BannerFiles.h
  ${CMAKE_CURRENT_LIST_DIR}/BannerFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JpegImage.h
  ${CMAKE_CURRENT_LIST_DIR}/JpegImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BannerPicture.h
  ${CMAKE_CURRENT_LIST_DIR}/BannerPicture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Download.h
  ${CMAKE_CURRENT_LIST_DIR}/Download.cpp)
target_link_libraries(snipwise_branding PUBLIC Qt6::Gui JPEG::JPEG snipwise_browser)
