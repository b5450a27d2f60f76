# The brand file: location, line splitting, Base64, the AES-128 CBC cipher
# with its tail rule, and the decoding of one line.
target_sources(snipwise_branding PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Base64.h
  ${CMAKE_CURRENT_LIST_DIR}/Base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BrandFile.h
  ${CMAKE_CURRENT_LIST_DIR}/BrandFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BrandLine.h
  ${CMAKE_CURRENT_LIST_DIR}/BrandLine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Cipher.h
  ${CMAKE_CURRENT_LIST_DIR}/Cipher.cpp)
target_link_libraries(snipwise_branding PUBLIC OpenSSL::Crypto)
