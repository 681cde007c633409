# What `cmake --install` puts where.  The product's prefix is /usr: a few
# files have paths fixed in the code ("/usr/lib/qvmss_*.cm", "/usr/bin/msgshow",
# "/sbin/subsysmaster", "/usr/sbin/telk/bin/faultstackshow") and are installed
# there relative to the prefix; /sbin is /usr/sbin on a merged-/usr system.
# Everything else takes the GNU directories, except swnetcli, started at
# "/opt/vyt/bin/swnetcli" and installed there.  DESTDIR=<dir> stages the
# whole tree under <dir>.
#
# The message catalogues are built and installed by nls/CMakeLists.txt; the
# "unix" security mechanism, with the default security configuration that
# names it and its service map, by security/MPM/unix_mpm/CMakeLists.txt.
#
# Test programs, benchmarks, the simulators of outside daemons (hwserverd,
# qvsyslogd) and the static libraries linked into the programs are not
# installed; the stand-ins the product links (libnodeutil, libsubsysobj,
# libsubsysauth, libbrelxsp1, libbrelxNativeBridge) are, as the outside
# libraries they replace would be.

# Shared libraries and plug-ins loaded by name.
install(TARGETS
  jotter quill jotterjni
  fabricmap
  partdata frameconn frameops
  ringlog
  daemonbase
  subsysctl
  faultcap
  msgguard
  pulseclient
  grpsvc grpsvc_r
  secgate usermapper authlink
  wireconv
  regengine
  nodetabs
  resclient
  mgrlink
  resmgrbase tabversions regface heapstat clientobjects
  ackrelay grpobj
  nodeutil subsysobj subsysauth brelxsp1 brelxNativeBridge
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The Java bindings and the CIM bridge, built where a JDK is.
if(TARGET javamon)
  install(TARGETS javamon javahelp vytcim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The cipher modules, opened at "/usr/lib/qvmss_<name>.cm".
install(TARGETS qvmss_des qvmss_3des qvmss_aes256 qvmss_rsa512 qvmss_rsa1024
  LIBRARY DESTINATION lib)

# Programs.
install(TARGETS
  fabricd jotterd ringdump partreport framefaultd framedebug partflash partload
  msgshow msgmapshow
  subsysadd subsyschange subsysls subsysmethadd subsysmethchange subsysmethrm
  subsysnotifyadd subsyssemset subsrvadd subsrvchange
  subsysstart subsyshalt subsysconf subsystraceon subsystraceoff refresh
  monpolicy monrefresh monportstart
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The switch network command-line client, which partreport runs as
# "/opt/vyt/bin/swnetcli".  The console's own directory, outside the prefix:
# stage with DESTDIR.
install(TARGETS swnetcli RUNTIME DESTINATION /opt/vyt/bin)
# The partition listing, which the agent's collectors run as
# "/opt/vyt/bin/lsguest".
install(TARGETS lsguest RUNTIME DESTINATION /opt/vyt/bin)
# The console's settings fabricd reads at its start, at their defaults (without
# the file it starts with the same values but logs an error at every start).
install(FILES ${CMAKE_SOURCE_DIR}/fabricd/vnm_comm/daemon/pymconfig.def DESTINATION /opt/vyt/data)

# The call-home agent tools, svcshell and swmgrctl: plain copies.  Their
# installed form (root-owned, set-user-id, the tools group vytagent, in
# "/opt/vyt/bin") is the console package's to give (callhome/README.md).
install(TARGETS ${QV_AGENT_TOOLS} svcshell swmgrctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The controller and its watcher, started at "/sbin/subsysmaster" and
# "/sbin/subsyswatch".
install(TARGETS subsysmaster subsyswatch RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The failure-capture commands, beside "/usr/sbin/telk/bin/faultstackshow"
# that faultsummary runs; the authentication daemon's starter, run by
# authlink at "/usr/sbin/telk/bin/authstarter", and the daemon itself at
# "/usr/sbin/telk/bin/hostauthd" (the key of its exclusive-run lock) with its
# installed configuration "/usr/sbin/telk/cfg/hostauthd.cfg".
install(TARGETS
  faultenvsetup faultidexplain faultidprint faultmsgprint faultpurge faultrecord
  faultstackprobe faultstackshow faultsummary faultsyslog faultverify
  authstarter hostauthd
  RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}/telk/bin)
install(FILES ${CMAKE_SOURCE_DIR}/security/CAS/hostauthd/hostauthd.cfg
  DESTINATION ${CMAKE_INSTALL_SBINDIR}/telk/cfg)

# The commands that define the daemons the subsystem controller starts
# (qvrmc, qvcas, the resource managers) and make the node's no-domain
# configuration they read, with the install's directories.
set(QV_BIN ${CMAKE_INSTALL_FULL_BINDIR})
set(QV_TELK_BIN ${CMAKE_INSTALL_FULL_SBINDIR}/telk/bin)
set(QV_RMDEFS ${CMAKE_INSTALL_FULL_SBINDIR}/telk/cfg/rmdefs)
set(QV_TELK_CFG ${CMAKE_INSTALL_FULL_SBINDIR}/telk/cfg)
foreach(cmd addsubsystems nodesetup)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${cmd}.in ${CMAKE_BINARY_DIR}/${cmd} @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/${cmd} DESTINATION ${CMAKE_INSTALL_SBINDIR})
endforeach()

# Public headers of the installed libraries (each under its own directory).
foreach(dir
    common/include
    logging/include
    partdata/include
    framemgt/hwserv_bpaclient/include
    trace/include
    dae/lib/include
    SDK/base/include
    SRC/libsubsysctl/include
    ffdc/lib/include
    security/include
    security/MSS/include
    security/MAL/lib/include
    security/CAS/lib/include
    security/IDM/lib/include
    security/HAS/include
    heartbeat/include
    grs/grslib/include
    platform/nodeutil/include
    platform/nodeutil/ext/include
    platform/subsysobj/include
    platform/xlog/include
    protocol/library/include
    viz/daraza/include
    viz/dapi/include
    viz/rmgrapi/include
    registry/lib/include)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

# Trace templates, found by ringdump's default search path
# "/usr/sbin/telk/trctmplts".
install(FILES ${CMAKE_SOURCE_DIR}/SDK/rmf/trace/_RMF.tpl DESTINATION ${CMAKE_INSTALL_SBINDIR}/telk/trctmplts)

# A staged tree (DESTDIR) is what a package is made of, modes and all: its
# directories are 0755 whatever the installer's umask (the files are given
# their modes already).  Under a umask of 027 the catalogues, libraries and
# programs were out of every other user's reach; under 002 a group could
# rename what root's daemons load.  An install straight onto a host leaves
# the host's directories as they are.
install(CODE [[
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    set(dirs "")
    foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      get_filename_component(d "${f}" DIRECTORY)
      # (An install script knows no IN_LIST.)
      list(FIND dirs "$ENV{DESTDIR}${d}" seen)
      while(NOT d STREQUAL "/" AND NOT d STREQUAL "" AND seen EQUAL -1)
        list(APPEND dirs "$ENV{DESTDIR}${d}")
        get_filename_component(d "${d}" DIRECTORY)
        list(FIND dirs "$ENV{DESTDIR}${d}" seen)
      endwhile()
    endforeach()
    if(dirs)
      file(CHMOD ${dirs} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endif()
]])

# The build tree's files carry the RUNPATH of the build's libraries (top
# CMakeLists.txt); the installed copies carry none.  Last, so that it sees
# every file installed before it.  A run path a target asks for itself
# stays (the Java VM's of the bridge libraries), without the build's.
install(CODE "set(qv_build_runpath \"${CMAKE_LIBRARY_OUTPUT_DIRECTORY}\")")
install(CODE [[
  foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    if(IS_SYMLINK "$ENV{DESTDIR}${f}")
      continue()
    endif()
    # READ_ELF leaves the variables as they were where it has nothing to say.
    set(rp "")
    set(not_elf "")
    file(READ_ELF "$ENV{DESTDIR}${f}" RUNPATH rp CAPTURE_ERROR not_elf)
    if(not_elf OR rp STREQUAL "")
      continue()
    endif()
    # READ_ELF gives the entries as a list.
    set(entries "${rp}")
    list(REMOVE_ITEM entries "${qv_build_runpath}")
    if(entries STREQUAL "")
      file(RPATH_REMOVE FILE "$ENV{DESTDIR}${f}")
    elseif(NOT entries STREQUAL rp)
      list(JOIN rp ":" old)
      list(JOIN entries ":" kept)
      file(RPATH_CHANGE FILE "$ENV{DESTDIR}${f}" OLD_RPATH "${old}" NEW_RPATH "${kept}")
    endif()
  endforeach()
]])
