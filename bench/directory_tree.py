# Twin of directory_tree.ks: 100,000 files in 100 directories of 10 groups,
# globbed with glob.glob("**", recursive=True) and removed with shutil.rmtree.
import glob, os, shutil, tempfile
root = tempfile.mkdtemp(prefix="bench-tree-")
os.chdir(root)
for g in range(10):
    for d in range(10):
        folder = "g%d/d%d" % (g, d)
        os.makedirs(folder, exist_ok=True)
        for f in range(1000):
            with open("%s/f%d.txt" % (folder, f), "w"):
                pass
found = glob.glob("**", recursive=True)
os.chdir("/")
shutil.rmtree(root)
print(len(found), "true")
