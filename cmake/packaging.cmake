# Version resources, install rules and packages, for the files an administrator deploys:
#   Windows: ORL-<version>-win32.zip, one folder with the programs, settings and guide;
#   Linux:   a DEB and a tar.gz of /opt/orl and the systemd unit orl.service.
# scripts/package.sh makes them from release trees of their own.

# The lists of cmake/orl.cmake, each one target for the scripts.
foreach(target ${ORL_PACKAGED_TARGETS})
  if(NOT TARGET ${target})
    message(FATAL_ERROR "packaging: no target ${target}")
  endif()
endforeach()
add_custom_target(orl_deployment)
add_dependencies(orl_deployment ${ORL_DEPLOYMENT_TARGETS})
add_custom_target(orl_packaged)
add_dependencies(orl_packaged ${ORL_PACKAGED_TARGETS})

set(ORL_LINUX_DIR /opt/orl)
set(packaging_src ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)

if(WIN32)
  enable_language(RC)
  # One resource per file from the one template: FILETYPE, name and description differ.
  function(orl_version_resource target type description)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    set(ORL_RC_FILETYPE ${type})
    set(ORL_RC_DESCRIPTION "${description}")
    set(ORL_RC_INTERNAL ${name})
    if(type STREQUAL "VFT_DLL")
      set(ORL_RC_FILE ${name}.dll)
    else()
      set(ORL_RC_FILE ${name}.exe)
    endif()
    configure_file(${packaging_src}/version.rc.in ${packaging_out}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${packaging_out}/${target}.rc)
  endfunction()
  orl_version_resource(ORL VFT_APP "ORL Service")
  orl_version_resource(orl_qk VFT_DLL "ORL data store library")
  orl_version_resource(orl_vx VFT_DLL "ORL envelope library")
  orl_version_resource(orl_tpkt_transport VFT_DLL "ORL transport library")
  orl_version_resource(orl_tracelink VFT_DLL "ORL log client library")
  orl_version_resource(vx-keygen VFT_APP "ORL envelope key tool")
  orl_version_resource(orl-client VFT_APP "ORL command-line client")
  orl_version_resource(orl-admin VFT_APP "ORL settings check")

  # Everything in one folder, as the service expects; Windows reads its texts with CR LF.
  set(dir .)
  set(newlines CRLF)
  set(ORL_PROGRAM ORL.exe)
  set(ORL_SEP "\\")
  set(ORL_LIB .dll)
  set(ORL_EXE .exe)
  set(ORL_STORE_PATH QK.dat)
  set(ORL_OWN_KEY server.key)
  set(ORL_KEY_EXAMPLE "server.key client\\client.key VX.ini client\\orl-client.ini")
  set(ORL_GUIDE "admin.txt, in this folder")
  set(ORL_FIRST_STEPS [=[
  1. Put this folder where the service is to stay, for example C:\ORL.
  2. In it, make the keys and envelope settings of the service and of one client:
       mkdir client
       vx-keygen.exe settings server.key client\client.key VX.ini client\orl-client.ini 0-255,5000-5009
     The folder client goes to the client's machine; server.key stays here.
  3. Set LocalIP and LocalPort in ORL.ini.
  4. In a console run as administrator: ORL.exe install
     (ORL.exe kill stops the service, ORL.exe uninstall removes it, ORL.exe /? lists the
     commands). The log is in Logs\<date>\.
  5. From the client: orl-client.exe read --offset 0 --length 16 --port 35000
       --settings client\orl-client.ini]=])
else()
  # The programs under /opt/orl, read-only to the service; what it writes goes to
  # /var/lib/orl (the store) and /var/log/orl (the log, through the link Logs).
  set(dir opt/orl)
  set(newlines UNIX)
  set(ORL_PROGRAM ORL)
  set(ORL_SEP "/")
  set(ORL_LIB .so)
  set(ORL_EXE "")
  set(ORL_STORE_PATH /var/lib/orl/QK.dat)
  set(ORL_OWN_KEY /var/lib/orl/server.key)
  set(ORL_KEY_EXAMPLE "/var/lib/orl/server.key client/client.key /opt/orl/VX.ini client/orl-client.ini")
  set(ORL_GUIDE "${ORL_LINUX_DIR}/doc/admin.md")
  set(ORL_FIRST_STEPS [=[
  1. As root: apt install ./orl_<version>_<arch>.deb; or, from the tar.gz,
       tar -xzf ORL-<version>-linux-<arch>.tar.gz -C / --keep-directory-symlink
       /opt/orl/orl-setup.sh
     Either makes the account orl, /var/lib/orl, /var/log/orl and the link /opt/orl/Logs.
  2. As root, make the keys and envelope settings of the service and of one client:
       mkdir -p client
       /opt/orl/vx-keygen settings /var/lib/orl/server.key client/client.key /opt/orl/VX.ini client/orl-client.ini 0-255,5000-5009
       chown orl:orl /var/lib/orl/server.key
       chown root:orl /opt/orl/VX.ini && chmod 0640 /opt/orl/VX.ini
     The service reads both as orl; the folder client goes to the client's machine.
  3. Set LocalIP and LocalPort in /opt/orl/ORL.ini.
  4. systemctl enable --now orl.service  (systemctl stop orl stops it). The log is in
     /var/log/orl/<date>/; the service's console lines are in journalctl -u orl.
  5. From the client: /opt/orl/orl-client read --offset 0 --length 16 --port 35000
       --settings client/orl-client.ini]=])
endif()

# Settings as the programs read them: plain ASCII, in the line ends of the platform.
set(settings_files ORL.ini QK.ini srv_ZOVA_TPKT_Transport.ini VX.ini.template)
set(text_files)
foreach(file ${settings_files})
  configure_file(${packaging_src}/settings/${file}.in ${packaging_out}/${file} @ONLY
                 NEWLINE_STYLE ${newlines})
  list(APPEND text_files ${packaging_out}/${file})
endforeach()
# What is put into a template keeps its own line ends.
if(WIN32)
  string(REPLACE "\n" "\r\n" ORL_FIRST_STEPS "${ORL_FIRST_STEPS}")
endif()
configure_file(${packaging_src}/README.txt.in ${packaging_out}/README.txt @ONLY
               NEWLINE_STYLE ${newlines})
list(APPEND text_files ${packaging_out}/README.txt)

# Import libraries are for linking, which no administrator does.
install(TARGETS ${ORL_PACKAGED_TARGETS}
        RUNTIME DESTINATION ${dir}
        LIBRARY DESTINATION ${dir}
        ARCHIVE DESTINATION lib COMPONENT import_libraries EXCLUDE_FROM_ALL)
install(FILES ${text_files} DESTINATION ${dir})

# The guide is read at install time, so it is never older than docs/admin.md; while that
# file does not exist the package has no guide. Windows gets it as admin.txt, plain text for
# Notepad: long lines wrapped, CR LF line ends and a UTF-8 mark (packaging/guide_text.py).
if(WIN32)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(guide_target "${dir}/admin.txt")
  set(guide_write "execute_process(COMMAND \"${Python3_EXECUTABLE}\"
      \"${packaging_src}/guide_text.py\" \"\${guide_source}\" \"\${guide}\"
      RESULT_VARIABLE written)
    if(NOT written EQUAL 0)
      message(FATAL_ERROR \"guide_text.py failed: \${written}\")
    endif()")
else()
  set(guide_target "${dir}/doc/admin.md")
  set(guide_write "file(READ \"\${guide_source}\" text)
    file(WRITE \"\${guide}\" \"\${text}\")")
endif()
install(CODE "
  set(guide_source \"${PROJECT_SOURCE_DIR}/docs/admin.md\")
  set(guide \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${guide_target}\")
  if(EXISTS \"\${guide_source}\")
    message(STATUS \"Installing: \${guide}\")
    ${guide_write}
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${guide}\")
  else()
    message(STATUS \"No guide yet: \${guide_source} does not exist\")
  endif()")

if(NOT WIN32)
  configure_file(${packaging_src}/linux/orl.service.in ${packaging_out}/orl.service @ONLY)
  configure_file(${packaging_src}/linux/orl-setup.sh.in ${packaging_out}/orl-setup.sh @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # Under usr/: a tar.gz unpacked at / must not replace a system whose /lib links to usr/lib.
  install(FILES ${packaging_out}/orl.service DESTINATION usr/lib/systemd/system)
  install(PROGRAMS ${packaging_out}/orl-setup.sh DESTINATION ${dir})
  set(maintainer_scripts)
  foreach(script postinst prerm postrm)
    configure_file(${packaging_src}/linux/${script}.in ${packaging_out}/deb/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                   GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND maintainer_scripts ${packaging_out}/deb/${script})
  endforeach()
  # The settings are the administrator's: an upgrade keeps the edited ones.
  list(TRANSFORM settings_files PREPEND "${ORL_LINUX_DIR}/" OUTPUT_VARIABLE conffiles)
  list(FILTER conffiles EXCLUDE REGEX "\\.template$")
  list(JOIN conffiles "\n" conffiles)
  file(WRITE ${packaging_out}/deb/conffiles "${conffiles}\n")
endif()

set(CPACK_PACKAGE_NAME ORL)
set(CPACK_PACKAGE_VENDOR "ZOVA Software")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ORL Service: authenticated, enciphered block access to a data store")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ORL-${PROJECT_VERSION}-win32)
  # The zip holds one folder of that name.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_PACKAGE_FILE_NAME ORL-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  # Both unpack at /: the tar.gz holds the same paths as the DEB.
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_DEBIAN_PACKAGE_NAME orl)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZOVA Software <orl@localhost>")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # useradd for the service's account.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS passwd)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${maintainer_scripts} ${packaging_out}/deb/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
