# Run by gdb against the real qovask: reports, in order, which process-wide
# objects registered their destructor during static construction (each does
# so as its construction ends), and, once exit begins, which of them are
# destroyed. Lines: "QOV_CONSTRUCTED <symbol>" and "QOV_DESTROYED <symbol>";
# "QOV_AT_MAIN" marks the entry of main and "QOV_AT_EXIT" the call of exit.
#
# x86-64: __cxa_atexit(func, arg, dso) has func in rdi and arg in rsi; a
# registered destructor is called with the object in rdi.
import gdb

gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set breakpoint pending on")

objects = {}  # object address -> symbol name
dtor_funcs = set()


def symbol_at(addr):
    text = gdb.execute("info symbol 0x%x" % addr, to_string=True).strip()
    if text.startswith("No symbol") or " in section " not in text:
        return None
    name = text.split(" in section ")[0]
    return None if "+" in name else name


class Registration(gdb.Breakpoint):
    def stop(self):
        func = int(gdb.parse_and_eval("$rdi"))
        arg = int(gdb.parse_and_eval("$rsi"))
        # A sanitizer's interceptor and the C library both stop here for one
        # registration; report each object once.
        if arg in objects:
            return False
        name = symbol_at(arg)
        if name is not None:
            objects[arg] = name
            dtor_funcs.add(func)
            print("QOV_CONSTRUCTED %s" % name)
        return False


class Destruction(gdb.Breakpoint):
    def stop(self):
        arg = int(gdb.parse_and_eval("$rdi"))
        if arg in objects:
            print("QOV_DESTROYED %s" % objects.pop(arg))
        return False


class AtMain(gdb.Breakpoint):
    def stop(self):
        print("QOV_AT_MAIN")
        return False


class AtExit(gdb.Breakpoint):
    def stop(self):
        print("QOV_AT_EXIT")
        for f in dtor_funcs:
            Destruction("*0x%x" % f, internal=True)
        self.enabled = False
        return False


Registration("__cxa_atexit", internal=True)
AtMain("main", internal=True)
AtExit("exit", internal=True)
gdb.execute("run")
