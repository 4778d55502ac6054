"""kelvane demo: prints the PVXS version and the module layout."""
import kelvane


def main():
    print("kelvane on", kelvane.pvxs_version())
    for name in ("client", "data", "nt", "server"):
        sub = getattr(kelvane, name)
        public = [n for n in dir(sub) if not n.startswith("_")]
        print(f"  kelvane.{name}: {sub.__doc__} -> {', '.join(public) or '(empty)'}")


if __name__ == "__main__":
    main()
