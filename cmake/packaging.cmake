# Version resources, install rules and packages, for the files an administrator deploys:
#   Windows: ORL-<version>-win32.zip, one folder with the programs, settings and guide;
#   Linux:   a DEB and a tar.gz in the system's places (the service's folder /usr/lib/orl,
#            its settings in /etc/orl, the tools in /usr/bin) and the systemd unit orl.service.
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

# The service reads everything beside its program or the library that reads it: on Linux
# that folder is /usr/lib/orl, read-only, and links there lead to the settings in /etc/orl,
# the state in /var/lib/orl and the log in /var/log/orl.
set(ORL_LINUX_DIR /usr/lib/orl)
set(ORL_LINUX_ETC /etc/orl)
set(ORL_LINUX_DOC /usr/share/doc/orl)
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
  set(ORL_FILES [=[
Files
  ORL.exe - the service, its installer and its controller
  QK.dll - the data store library
  VX.dll - the envelope library
  srv_ZOVA_TPKT_Transport.dll - the transport library
  TraceLink.dll - the log client library
  vx-keygen.exe - makes key pairs and the envelope settings
  orl-client.exe - the command-line client
  orl-admin.exe - checks the settings before a restart (orl-admin check <folder>)
  ORL.ini, QK.ini, srv_ZOVA_TPKT_Transport.ini - the settings with their defaults,
    every key explained
  VX.ini.template - the envelope settings explained; vx-keygen writes a working VX.ini
]=])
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
  # The service and its libraries in /usr/lib/orl, read-only to it; what it writes goes to
  # /var/lib/orl (the store) and /var/log/orl (the log, through the link Logs).
  set(dir usr/lib/orl)
  set(newlines UNIX)
  set(ORL_PROGRAM ORL)
  set(ORL_SEP "/")
  set(ORL_LIB .so)
  set(ORL_EXE "")
  set(ORL_STORE_PATH /var/lib/orl/QK.dat)
  set(ORL_OWN_KEY /var/lib/orl/server.key)
  set(ORL_KEY_EXAMPLE "/var/lib/orl/server.key client/client.key /etc/orl/VX.ini client/orl-client.ini")
  set(ORL_GUIDE "${ORL_LINUX_DOC}/admin.md (man ORL)")
  set(ORL_FILES [=[
Files
  /usr/lib/orl/ORL - the service (man 8 ORL), with its libraries beside it:
    QK.so (the data store), VX.so (the envelopes), srv_ZOVA_TPKT_Transport.so
    (the transport), TraceLink.so (the log client)
  /usr/bin/vx-keygen - makes key pairs and the envelope settings (man 1 vx-keygen)
  /usr/bin/orl-client - the command-line client (man 1 orl-client)
  /usr/bin/orl-admin - checks the settings before a restart (man 1 orl-admin)
  /usr/sbin/orl-setup - makes the account and folders of the service (man 8 orl-setup)
  /etc/orl/ORL.ini, QK.ini, srv_ZOVA_TPKT_Transport.ini - the settings with their
    defaults, every key explained; VX.ini, which vx-keygen writes, goes beside them
  /usr/share/orl/VX.ini.template - the envelope settings explained
]=])
  set(ORL_FIRST_STEPS [=[
  1. As root: apt install ./orl_<version>_<arch>.deb; or, from the tar.gz,
       tar -xzf ORL-<version>-linux-<arch>.tar.gz -C / --keep-directory-symlink && orl-setup
     Either makes the account orl, /var/lib/orl and /var/log/orl.
  2. As root, make the keys and envelope settings of the service and of one client:
       mkdir -p client
       vx-keygen settings /var/lib/orl/server.key client/client.key /etc/orl/VX.ini client/orl-client.ini 0-255,5000-5009
       chown orl:orl /var/lib/orl/server.key
       chown root:orl /etc/orl/VX.ini && chmod 0640 /etc/orl/VX.ini
     The service reads both as orl; the folder client goes to the client's machine.
  3. Set LocalIP and LocalPort in /etc/orl/ORL.ini.
  4. systemctl enable --now orl.service  (systemctl stop orl stops it). The log is in
     /var/log/orl/<date>/; the service's console lines are in journalctl -u orl.
  5. From the client: orl-client read --offset 0 --length 16 --port 35000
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
  string(REPLACE "\n" "\r\n" ORL_FILES "${ORL_FILES}")
endif()
configure_file(${packaging_src}/README.txt.in ${packaging_out}/README.txt @ONLY
               NEWLINE_STYLE ${newlines})
list(APPEND text_files ${packaging_out}/README.txt)

# Import libraries are for linking, which no administrator does. On Linux the tools go where
# commands are found, the service and its libraries stay together in their folder.
if(WIN32)
  set(tools_dir ${dir})
  set(settings_dir ${dir})
  set(template_dir ${dir})
  set(doc_dir ${dir})
else()
  set(tools_dir usr/bin)
  set(settings_dir etc/orl)
  set(template_dir usr/share/orl)
  set(doc_dir usr/share/doc/orl)
endif()
set(tool_targets ${ORL_PACKAGED_TARGETS})
list(REMOVE_ITEM tool_targets ${ORL_DEPLOYMENT_TARGETS})
install(TARGETS ${ORL_DEPLOYMENT_TARGETS}
        RUNTIME DESTINATION ${dir}
        LIBRARY DESTINATION ${dir}
        ARCHIVE DESTINATION lib COMPONENT import_libraries EXCLUDE_FROM_ALL)
install(TARGETS ${tool_targets} RUNTIME DESTINATION ${tools_dir})
list(FILTER text_files EXCLUDE REGEX "/(VX\\.ini\\.template|README\\.txt)$")
install(FILES ${text_files} DESTINATION ${settings_dir})
install(FILES ${packaging_out}/VX.ini.template DESTINATION ${template_dir})
install(FILES ${packaging_out}/README.txt DESTINATION ${doc_dir})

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
  set(guide_target "${doc_dir}/admin.md")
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
  configure_file(${packaging_src}/linux/orl-setup.in ${packaging_out}/orl-setup @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # Under usr/: a tar.gz unpacked at / must not replace a system whose /lib links to usr/lib.
  install(FILES ${packaging_out}/orl.service DESTINATION usr/lib/systemd/system)
  install(PROGRAMS ${packaging_out}/orl-setup DESTINATION usr/sbin)

  # The links of the service's folder, in both packages, so that dpkg owns and removes them
  # (orl-setup makes a lost one again): settings, log folder, the envelope library's state.
  set(links)
  foreach(file ORL.ini QK.ini srv_ZOVA_TPKT_Transport.ini VX.ini)
    list(APPEND links "${ORL_LINUX_DIR}/${file}=${ORL_LINUX_ETC}/${file}")
  endforeach()
  list(APPEND links "${ORL_LINUX_DIR}/Logs=/var/log/orl")
  foreach(file VX.state VX.inforce)
    # Beside VX.ini as the tools name it too, so both find the same files.
    list(APPEND links "${ORL_LINUX_DIR}/${file}=/var/lib/orl/${file}"
                      "${ORL_LINUX_ETC}/${file}=/var/lib/orl/${file}")
  endforeach()
  foreach(link ${links})
    string(REGEX REPLACE "=.*" "" name "${link}")
    string(REGEX REPLACE ".*=" "" target "${link}")
    install(CODE "
      set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}${name}\")
      get_filename_component(folder \"\${link}\" DIRECTORY)
      file(MAKE_DIRECTORY \"\${folder}\")
      message(STATUS \"Installing: \${link} -> ${target}\")
      file(CREATE_LINK \"${target}\" \"\${link}\" SYMBOLIC)")
  endforeach()

  # Debian's documentation files and the manual pages, compressed as Debian wants them
  # (gzip -9n: no name or time stamp, so the same sources give the same package).
  set(man_pages ORL.8 orl-setup.8 vx-keygen.1 orl-client.1 orl-admin.1)
  set(compressed)
  foreach(page ${man_pages} changelog)
    if(page STREQUAL "changelog")
      set(source ${packaging_src}/linux/changelog)
    else()
      set(source ${packaging_out}/man/${page})
      configure_file(${packaging_src}/linux/man/${page}.in ${source} @ONLY)
    endif()
    add_custom_command(OUTPUT ${packaging_out}/gz/${page}.gz
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}/gz
                       COMMAND gzip -9n -c ${source} > ${packaging_out}/gz/${page}.gz
                       DEPENDS ${source} VERBATIM)
    list(APPEND compressed ${packaging_out}/gz/${page}.gz)
    if(page STREQUAL "changelog")
      install(FILES ${packaging_out}/gz/${page}.gz DESTINATION ${doc_dir})
    else()
      string(REGEX REPLACE ".*\\." "" section "${page}")
      install(FILES ${packaging_out}/gz/${page}.gz DESTINATION usr/share/man/man${section})
    endif()
  endforeach()
  add_custom_target(orl_package_texts DEPENDS ${compressed})
  add_dependencies(orl_packaged orl_package_texts)
  install(FILES ${packaging_src}/linux/copyright DESTINATION ${doc_dir})

  # The moves of packaging/linux/maintscript, as dh_installdeb writes a package.maintscript
  # file into the scripts that need them.
  file(STRINGS ${packaging_src}/linux/maintscript moves REGEX "^[a-z]")
  set(ORL_MAINTSCRIPT "# Automatically added by cmake/packaging.cmake\n")
  foreach(move ${moves})
    string(APPEND ORL_MAINTSCRIPT "dpkg-maintscript-helper ${move} -- \"$@\"\n")
  endforeach()
  string(APPEND ORL_MAINTSCRIPT "# End automatically added section")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${packaging_src}/linux/maintscript)
  set(maintainer_scripts)
  foreach(script preinst postinst prerm postrm)
    configure_file(${packaging_src}/linux/${script}.in ${packaging_out}/deb/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                   GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND maintainer_scripts ${packaging_out}/deb/${script})
  endforeach()
  # The settings are the administrator's: an upgrade keeps the edited ones.
  list(TRANSFORM settings_files PREPEND "${ORL_LINUX_ETC}/" OUTPUT_VARIABLE conffiles)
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
  # The address Debian's tools show for the package. The default is on a name reserved for
  # examples (RFC 2606), which reaches nobody: a release sets the vendor's own.
  set(ORL_PACKAGE_MAINTAINER "ZOVA Software <orl-packages@zova.example>" CACHE STRING
      "Maintainer of the DEB package: name <address>")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORL_PACKAGE_MAINTAINER}")
  # The summary must not start with the package's name; cpack puts it before the text.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "authenticated, enciphered block access to a data store")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
ORL Service gives network clients authenticated, enciphered read and write
access to the blocks of a data store over TPKT/TCP. Every request travels in
an envelope (encipherment, signature and replay protection) made with keys
the administrator gives each client class; the settings name what each class
may read or write and which addresses may connect.

The package holds the service (run by the systemd unit orl.service as the
account orl) with its store, envelope, transport and log client libraries,
the key tool vx-keygen and the command-line client orl-client, which is also
the health check. The service is neither enabled nor started on installation:
it needs its keys first (man ORL, /usr/share/doc/orl/admin.md).]=])
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # useradd for the service's account (deb-systemd-helper is in an essential package).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS passwd)
  # Only a store type kept in a replicated database needs them; the store library loads the
  # driver manager when such a type is opened, so a file store needs neither.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libodbc2, odbc-postgresql")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${maintainer_scripts} ${packaging_out}/deb/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
