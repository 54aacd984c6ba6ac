# The f746sim plugin gives the `board` fixture; run with
#   pytest --firmware /path/to/firmware.elf --junitxml=report.xml
pytest_plugins = ["f746sim.pytest_plugin"]
