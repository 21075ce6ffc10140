#!/usr/bin/python3
# A GTK window for the accessibility tests: a "Validate" button and a text
# entry. Presses and text changes are reported on standard output.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def report(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


win = Gtk.Window(title="corvel gtk window")
win.set_default_size(320, 160)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
button = Gtk.Button(label="Validate")
button.connect("clicked", lambda _b: report("clicked"))
entry = Gtk.Entry()
entry.connect("changed", lambda e: report("text " + e.get_text()))
box.pack_start(button, False, False, 0)
box.pack_start(entry, False, False, 0)
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.show_all()
report("ready")
Gtk.main()
