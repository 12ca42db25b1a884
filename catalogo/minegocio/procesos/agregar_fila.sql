-- Si la hoja no existe no se escribe nada.
INSERT INTO minegocio_filas (id_hoja, datos, creada)
SELECT id, :datos, CAST(strftime('%s', 'now') AS INTEGER) * 1000
FROM minegocio_hojas
WHERE nombre = trim(:hoja)
RETURNING id, id_hoja, datos;
