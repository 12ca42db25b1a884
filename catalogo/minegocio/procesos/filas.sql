SELECT f.id, f.id_hoja, f.datos, f.creada AS creada_ms
FROM minegocio_filas f
JOIN minegocio_hojas h ON h.id = f.id_hoja
WHERE h.nombre = trim(:hoja)
  AND (:buscar IS NULL OR f.datos LIKE '%' || :buscar || '%')
ORDER BY f.creada DESC, f.id DESC
LIMIT COALESCE(:limite, 200);
