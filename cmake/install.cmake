# Install rules: the shared library (SONAME libombrel-krb5.so.0 plus the dev
# symlink), the public headers under include/ombrel/ (the cluster's among them), pkg-config and CMake
# package files, the ombrel command and an example systemd unit.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OMBREL_PUBLIC_HEADERS
  ombrel_export.h
  platform/uuid/uuid.h platform/diag/diag.h platform/wirelay/crypto/secret_bytes.h
  store/backend_api.h store/backend.h store/error.h store/data.h store/index.h store/image_format.h store/schema.h store/file.h
  directory/user.h directory/domain.h directory/group.h directory/gpo.h directory/client.h directory/service.h
  directory/hash.h directory/sha512.h directory/clock.h directory/export.h directory/import.h
  directory/standard_keys.h
  session/session.h session/session_data.h
  plugin/plugin.h plugin/manager.h
  krb5/client.h krb5/service.h krb5/messages.h krb5/types.h krb5/crypto.h krb5/hex_key.h krb5/user_password.h
  # A host that runs a cluster node or opens clustered domains (as the ombrel
  # command does), with the block store headers the cluster's declare.
  cluster/cluster.h cluster/cluster_port.h cluster/config_json.h cluster/cluster_session.h cluster/cluster_backend.h
  cluster/domain_registry.h cluster/blocks.h cluster/manifest.h cluster/entity_index.h
  platform/stripefold/stripefold.h platform/stripefold/auth_store.h platform/stripefold/block_store.h
  platform/stripefold/channel.h platform/stripefold/client.h platform/stripefold/crypto.h
  platform/stripefold/erasure_coder.h platform/stripefold/file_block_store.h platform/stripefold/handshake.h
  platform/stripefold/lease_table.h platform/stripefold/memory_block_store.h platform/stripefold/node_link.h
  platform/stripefold/piece_assembly.h platform/stripefold/piece_format.h platform/stripefold/server.h platform/stripefold/socket_io.h)
foreach(header ${OMBREL_PUBLIC_HEADERS})
  if(EXISTS ${CMAKE_SOURCE_DIR}/src/${header})
    get_filename_component(subdir ${header} DIRECTORY)
    install(FILES ${CMAKE_SOURCE_DIR}/src/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ombrel/${subdir})
  endif()
endforeach()

target_include_directories(ombrel-krb5 INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/ombrel>)
install(TARGETS ombrel-krb5 EXPORT ombrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(EXPORT ombrelTargets NAMESPACE ombrel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ombrel)
file(WRITE ${CMAKE_BINARY_DIR}/ombrelConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
include("${CMAKE_CURRENT_LIST_DIR}/ombrelTargets.cmake")
]=])
configure_package_config_file(${CMAKE_BINARY_DIR}/ombrelConfig.cmake.in ${CMAKE_BINARY_DIR}/ombrelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ombrel)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ombrelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ombrelConfig.cmake ${CMAKE_BINARY_DIR}/ombrelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ombrel)

configure_file(${CMAKE_SOURCE_DIR}/packaging/ombrel.pc.in ${CMAKE_BINARY_DIR}/ombrel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ombrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET ombrel)
  set_target_properties(ombrel PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ombrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/ombrel-kdc.service DESTINATION ${CMAKE_INSTALL_DATADIR}/ombrel)
