# "/opt/qvtest": a private directory of the sandbox's own, seen by the lab's
# nodes and by a nested sandbox, where a test program links "bin" to its
# build's programs (qvtest::bin).  The tests name the programs by that short
# path, so what the subsystem controller bounds in a definition (199 bytes
# of program path and 199 of arguments, which a test fills with environment
# entries and a program's path) does not grow with the clone's path.  Its
# "scaled" holds the subsysstart that a daemon under test finds first in its
# PATH: the command's fixed wait before a start scaled as the tests' own
# (qvtest::daemon_path).

if ((!${nested:-0})); then
  private_dir /opt/qvtest
fi
