"""Print the include and library folders of PVXS and EPICS Base, one a line.

Used by the build; the folders belong to the pvxslibs and epicscorelibs
wheels installed for the interpreter that runs this script.
"""
import os

import epicscorelibs.path
import pvxslibs.path

print(pvxslibs.path.include_path)
print(os.path.join(os.path.dirname(pvxslibs.path.__file__), "lib"))
print(epicscorelibs.path.include_path)
print(epicscorelibs.path.lib_path)
