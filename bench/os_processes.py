# Twin of os_processes.ks with subprocess.run.
import subprocess
kept = 0
for i in range(7):
    r = subprocess.run(["sh", "-c", "yes | head -c 15000000"], capture_output=True)
    kept += len(r.stdout) + r.returncode
codes = 0
for i in range(1000):
    codes += subprocess.run(["true"], capture_output=True).returncode
print(kept, codes)
