// The Python package catalogue offered by the environment manager: the same groups and names
// as the page's list (web/src/settings/environmentCatalogue.ts), which a page test reads from
// the rows below, one group per row.
#include "local_environment/settings.hpp"

namespace local_environment {

// The list is a function-local static: it is built on the first call, initialised once even when
// threads race, and never changed afterwards, so callers may keep the reference and read it
// without a lock. Each row holds a group label, usually a topic and a subtopic joined by a middle
// dot, and its package texts. A text can carry a version bound, as "xlrd>=2.0.1" does, so it is
// not always a bare package name. Spelling such as "PyPDF2" or "factor_analyzer" is part of the
// entry. Change a label or name here and in the page's list together, and keep each group on one
// row.
const std::vector<PackageGroup>& python_catalogue() {
  // clang-format off
  static const std::vector<PackageGroup> kCatalogue = {
      {"网络与网页处理 · HTTP 请求与网页抓取", {"requests", "scrapy", "aiohttp"}},
      {"网络与网页处理 · HTML/XML 解析", {"beautifulsoup4", "lxml", "pyquery"}},
      {"数据处理与科学计算 · 数据分析", {"pandas", "numpy", "scipy", "mlxtend", "wordcloud"}},
      {"数据处理与科学计算 · 并行计算", {"dask"}},
      {"数据处理与科学计算 · 图像处理", {"opencv-python", "scikit-image", "mahotas", "pillow"}},
      {"数据处理与科学计算 · 统计与机器学习", {"scikit-learn", "statsmodels", "factor_analyzer", "semopy"}},
      {"数据处理与科学计算 · 网络分析", {"networkx"}},
      {"数据可视化 · 基础绘图", {"matplotlib", "matplotlib_venn", "contextily"}},
      {"数据可视化 · 统计可视化", {"seaborn", "missingno"}},
      {"数据可视化 · 交互式可视化", {"plotly", "bokeh", "pyecharts"}},
      {"文件处理 · 办公文档", {"openpyxl", "python-docx", "xlrd>=2.0.1", "tabulate", "xlsxwriter", "python-pptx"}},
      {"文件处理 · PDF", {"pdfminer.six", "PyPDF2", "pymupdf", "pdfplumber"}},
      {"文件处理 · 文件识别与数据清洗", {"filetype", "unidecode", "fuzzywuzzy", "phonenumbers", "dateparser", "validator-collection"}},
      {"数据库 · 驱动", {"psycopg2-binary", "PyMySQL", "pymongo"}},
      {"数据库 · ORM", {"sqlalchemy"}},
      {"自然语言处理", {"nltk", "gensim"}},
      {"多媒体处理", {"ffmpeg-python", "moviepy"}},
      {"特定领域 · 地理信息系统", {"shapely", "pyproj", "geopandas", "xarray", "geopy", "geoviews", "cartopy", "ipyleaflet", "folium", "keplergl", "pysal", "whitebox", "osmnx", "geojson", "pyogrio", "rich-click", "localtileserver"}},
      {"特定领域 · 航空航天", {"sgp4", "spiceypy", "pyastronomy", "pyorbital", "pyatmos"}},
      {"特定领域 · 生物医学", {"simpleitk", "itk", "nibabel", "pydicom", "biopython", "pysam", "htseq", "lifelines", "hl7", "fhirclient", "rdkit", "deepchem"}},
      {"其他工具库", {"python-dotenv", "pysftp", "tenacity", "googletrans", "gmsh", "meshio", "ufl", "pymesh", "sfepy", "kaleido", "squarify", "graphviz", "cairosvg", "chord", "yfinance", "pycryptodome"}},
      {"X 平台视频与图片下载", {"yt-dlp", "gallery-dl"}},
  };
  // clang-format on
  return kCatalogue;
}

}  // namespace local_environment
